// The metric reporter behind a metric-producing processor: one layered histogram per group
// (time series), fed one measurement at a time; every flush interval the statistics the
// histograms reported since the previous flush become metric items handed to the flusher, and
// groups that received nothing for the eviction interval are dropped.
//
//   auto r = reporters::NewReporter(runtime, "svc-0", 5s, builder);   // named "svc-0-reporter"
//   r->SetFlusher(node);                  // without one, flushed items are dropped
//   health->Register(r->Name(), r);       // owners register it if they want it reported
//   r->Start(ctx);                        // ctx travels with every flush
//   r->AddToHistogram(&payload);          // from any number of tasks
//   r->Stop(ctx);                         // final flush, groups dropped; a reporter runs once
#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/graph/processors/aggregate.h"
#include "fq/graph/types.h"
#include "fq/item/factory.h"
#include "fq/item/item.h"
#include "fq/item/metric_template.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"

namespace aggregator_v2 {
class UpsertMetricBundleRequest;
}

namespace fq::graph::aggregator {
template <class Request>
class BundleSender;
}

namespace fq::graph::processors::reporters {

// What the reporter and the histograms it builds need of the run.
class ReporterRuntime : public metrics::histogram::HistogramRuntime {
 public:
  virtual std::shared_ptr<item::Factory> ItemFactory() const = 0;
};

// One measurement's metric: its name, value and the attributes the histogram builder may
// attach to the group's statistics.
struct MetricInfo {
  std::string MetricName;
  double Value = 0;
  std::map<std::string, std::string> Attributes;
};

// One measurement handed to a reporter. The item is borrowed for the call: the reporter keeps
// copies of what it needs.
struct AddToHistogramPayload {
  std::string GroupName;
  item::Item* Item = nullptr;
  reporters::MetricInfo MetricInfo;
  // Keep an aggregate of all items of the group instead of the first item's view.
  bool HasAggregation = false;
};

// A new group's histogram and the collector it reports into.
struct BuiltHistogram {
  std::shared_ptr<metrics::histogram::Histogram> hist;
  std::shared_ptr<metrics::histogram::StatCollector> sc;
};

class HistogramBuilder {
 public:
  virtual ~HistogramBuilder() = default;
  // Called once per new group, under the reporter's group lock.
  virtual Result<BuiltHistogram> Build(item::Item& item, const MetricInfo& info,
                                       const std::string& group_name) = 0;
};

struct ReporterSettings {
  Duration histogram_eviction_interval = std::chrono::minutes(5);
  Duration histogram_eviction_check_interval = std::chrono::seconds(15);
  bool aggregator_disabled = false;
  // The ratio processor's reporter: its own health component and texts.
  bool ratio_member = false;
  // Timestamps of the flushed metric items; the runtime's clock when empty.
  std::function<WallTime()> metric_time_fn;
  // Asked at each flush: false while what the flusher is handed would reach nobody. Every
  // flusher is taken to hand its items on when empty.
  std::function<bool()> flush_received;
};
using ReporterOption = std::function<void(ReporterSettings&)>;

// Idle time after which a group is dropped (5 minutes unless set).
ReporterOption WithHistogramEvictionInterval(Duration interval);
// Keeps the reporter out of the aggregator exchange in every agent mode.
ReporterOption WithAggregatorDisabled();
// The clock of the flushed items' timestamps.
ReporterOption WithMetricTimeFn(std::function<WallTime()> fn);
// The reporter behind a ratio: it reports as "ratio_multi_reporter" and words its texts so.
ReporterOption WithRatioMember();
// For a flusher that publishes to subscribers: `received` tells whether anyone would receive
// a flush now. A flush nobody receives empties the groups' collectors as any flush does and
// makes no item (with trace logging on it makes them all the same, for their trace lines).
ReporterOption WithFlushReceived(std::function<bool()> received);

inline constexpr std::string_view kReporterComponent = "log_to_metric_reporter";
inline constexpr std::string_view kRatioReporterComponent = "ratio_multi_reporter";

// A component (its health is also what the health manager reads of it).
class Reporter final : public Component,
                       public model::Reporter,
                       public std::enable_shared_from_this<Reporter> {
 public:
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  std::string Name() const override { return name_; }
  // Starts the flush loop once; `ctx` is the context every flush hands to the flusher. Never
  // fails.
  Result<void> Start(const Context& ctx) override;
  // Stops every group's histogram, ends the loop after its final flush and drops the groups.
  // Once only: a stopped reporter does not start again. Never fails.
  Result<void> Stop(const Context& ctx) override;
  // Status "ok" whether it runs or not, as the health manager reports it; "running" and
  // "component" = "log_to_metric_reporter" ("ratio_multi_reporter" for a ratio's).
  model::Health Health() override;
  // nullptr detaches the flusher; once this returns, the old one is no longer called.
  void SetFlusher(Flusher* flusher);

  // Records one measurement in its group's histogram, making the group first when it is new.
  // A null payload does nothing.
  Result<void> AddToHistogram(AddToHistogramPayload* payload);
  // As AddToHistogram, for a caller that read the reporter's clock already: `now` is the
  // group's last use.
  Result<void> AddToHistogramAt(AddToHistogramPayload* payload, WallTime now);
  // A group as a caller last found it, for a caller that records into the same group value
  // after value (a source's lines): good while the reporter has dropped no group since. The
  // group is held weakly.
  struct KnownGroup {
    uint64_t reporter = 0;
    uint64_t gone = 0;
    std::weak_ptr<void> bundle;
  };
  // As AddToHistogramAt, recording straight into `known` while it is good (no look-up), and
  // leaving in it the group the value went to.
  Result<void> AddToHistogramAt(AddToHistogramPayload* payload, WallTime now, KnownGroup& known);
  // The same at the reporter's clock's time.
  Result<void> AddToHistogram(AddToHistogramPayload* payload, KnownGroup& known) {
    return AddToHistogramAt(payload, clock_.Now(), known);
  }
  // For a caller that gathers a group's values over a batch: the group of `known`, held, while
  // a value for it would go straight into it (AddToHistogramAt's fast path); null otherwise.
  std::shared_ptr<void> HeldGroup(const KnownGroup& known) const;
  // Records the values into a group HeldGroup gave, as AddToHistogramAt would one by one with
  // the same `now`.
  static void RecordHeld(const std::shared_ptr<void>& group, std::span<const double> values,
                         WallTime now);
  // Stops and drops the group; unknown names are ignored.
  void Remove(const std::string& group_name);
  bool HasGroupName(const std::string& group_name) const;
  int HistogramCount() const { return histogram_count_.load(std::memory_order_acquire); }
  // Forces a roll-up of every group's histogram now.
  void RollUpHistogram();

  // One flush and one eviction pass now, on the caller's task (the flush loop runs them on its
  // tickers).
  void FlushMetrics();
  void EvictUnusedHistograms();

 private:
  friend std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const ReporterRuntime>, std::string,
                                               Duration, std::shared_ptr<HistogramBuilder>,
                                               std::vector<ReporterOption>);
  struct ToldGroup;
  struct MetricBundle {
    std::shared_ptr<metrics::histogram::StatCollector> sc;
    std::shared_ptr<metrics::histogram::Histogram> hist;
    // The source map of the group's first item, its storage shared with that item's.
    Value fq;
    std::shared_ptr<AggregateItem> aggregate_item;
    TextMap attributes;
    // Nanoseconds since the epoch; written under the shared lock by every value of the group.
    std::atomic<int64_t> last_access_ns{0};
    // Processor mode: when the group's bundle was last queued for the aggregator (ns).
    std::atomic<int64_t> last_report_ns{0};
    // The collector tells when it holds something (StatCollector::TellWhenReady).
    bool tells_ready = false;
    // What it tells, when it can.
    std::shared_ptr<ToldGroup> told;
    // Its key in time_series_groups_.
    const std::string* name = nullptr;
    // Flushes that made items of this group (under flush_mu_).
    uint32_t flushes = 0;
    // What the items of one of the group's statistics share, from the group's second flush
    // with items on: a group with no aggregate item keeps its source map and attributes, so
    // an item differs from the last of its statistic only in its value and time while the
    // statistic's own attributes stay (under flush_mu_).
    struct Series {
      std::string key;
      std::vector<metrics::histogram::KeyVal> attrs;
      item::MetricTemplate made;
    };
    std::vector<Series> series;

    WallTime LastAccess() const {
      return WallTime(std::chrono::nanoseconds(last_access_ns.load(std::memory_order_relaxed)));
    }
    void Touch(WallTime t) {
      last_access_ns.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
          std::memory_order_relaxed);
    }
  };

  Reporter(std::shared_ptr<const ReporterRuntime> runtime, std::string name, Duration interval,
           std::shared_ptr<HistogramBuilder> builder, ReporterSettings settings);
  class Subscriber;
  // `at`: the time of the group's use, read from the clock when absent; `found`, when given,
  // receives the group's bundle.
  Result<void> Add(AddToHistogramPayload* payload, std::optional<WallTime> at,
                   std::shared_ptr<MetricBundle>* found = nullptr);
  // The group as this thread last found it, while no group went since; nullptr otherwise.
  std::shared_ptr<MetricBundle> RecentBundle(const std::string& group) const;
  void RememberBundle(const std::string& group, const std::shared_ptr<MetricBundle>& bundle) const;
  Result<std::shared_ptr<MetricBundle>> GetOrCreateBundle(AddToHistogramPayload& payload,
                                                          std::optional<WallTime> at,
                                                          bool& created);
  void Run();
  // Drops the group (under mu_, held uniquely); the next one.
  std::map<std::string, std::shared_ptr<MetricBundle>, std::less<>>::iterator EraseGroup(
      std::map<std::string, std::shared_ptr<MetricBundle>, std::less<>>::iterator it);
  // The flush of one group's statistics into `items`; with `items` null the statistics are
  // only taken from the collector. Under flush_mu_.
  void FlushGroup(MetricBundle& bundle, item::Items* items);
  // A statistic key's visible name and type.
  struct FlushName {
    bool ok = false;  // a key without "." makes no item
    std::string visible;
    std::string type;
  };
  // Whether the items of a flush now would reach anyone or be traced.
  bool FlushMakesItems();
  bool ExchangesWithAggregator() const;
  // Processor mode: queues the group's bundle for the aggregator.
  Result<void> ReportMetricBundleToAggregator(const AddToHistogramPayload& payload);
  // Aggregator mode: the events of the processors' bundles and statistics.
  void ProcessEvent(const model::EventData& event);

  const std::shared_ptr<const ReporterRuntime> runtime_;
  const std::string name_;
  const Duration interval_;
  const std::shared_ptr<runtime::Logger> logger_;
  const std::string agent_mode_;
  const bool processor_mode_;
  const std::shared_ptr<item::Factory> item_factory_;
  const std::shared_ptr<HistogramBuilder> histogram_builder_;
  const ReporterSettings settings_;
  Clock& clock_;

  std::atomic<bool> is_running_{false};
  std::atomic<bool> started_once_{false};
  // Ends at Stop: the loop's, and what the groups' histograms stop under when the reporter
  // removes one while it runs (an eviction, a removed source), so its Stop bounds that wait too.
  Context ctx_;
  CancelFunc cancel_fn_;
  Context start_ctx_;
  // Made by Start, so that they tick from the moment Start returns.
  std::unique_ptr<Ticker> flush_ticker_;
  std::unique_ptr<Ticker> evict_ticker_;
  Task task_;

  std::mutex flusher_mu_;
  Flusher* flusher_ = nullptr;

  std::unique_ptr<aggregator::BundleSender<aggregator_v2::UpsertMetricBundleRequest>> sender_;
  std::shared_ptr<Subscriber> subscriber_;

  // One flush at a time (the loop's, a final one, an owner's); taken before mu_.
  std::mutex flush_mu_;
  // The names of the statistic keys flushed so far, which the groups of a reporter mostly
  // share; the first kFlushNames keys only, as a key may name its group (under flush_mu_).
  static constexpr size_t kFlushNames = 64;
  std::map<std::string, FlushName, std::less<>> flush_names_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MetricBundle>, std::less<>> time_series_groups_;
  std::atomic<int> histogram_count_{0};
  // A group whose collector can tell it came to hold something: its callback sets `told` and
  // files the group with the reporter once per telling (no text copied or compared on the
  // histograms' tasks); the flush clears `told` before it takes what the collector holds.
  struct ToldGroup {
    std::atomic<bool> told{false};
    MetricBundle* bundle = nullptr;  // while the reporter holds the group (under mu_)
  };
  // The groups that told since the last flush, which looks at those only while every group's
  // collector tells (silent_groups_ is 0; under mu_): an idle group costs the flush nothing.
  struct ReadyGroups {
    std::mutex mu;
    std::vector<std::shared_ptr<ToldGroup>> groups;
  };
  const std::shared_ptr<ReadyGroups> ready_ = std::make_shared<ReadyGroups>();
  size_t silent_groups_ = 0;
  // Counts the groups that went (under mu_): a thread's recent look-ups stay good while it stands
  // still. `id_` tells this reporter's look-ups from another's.
  std::atomic<uint64_t> groups_gone_{0};
  // No group can be due for eviction before this time (ns since the epoch; under mu_): the
  // earliest last use of the groups the last eviction pass kept, or of a group made since, plus
  // the eviction interval; never while there is no group. A pass before it has nothing to look
  // at, so idle groups are not walked every check.
  int64_t evict_not_before_ns_ = std::numeric_limits<int64_t>::max();
  const uint64_t id_;
};

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const ReporterRuntime> runtime,
                                      std::string name, Duration interval,
                                      std::shared_ptr<HistogramBuilder> builder,
                                      std::vector<ReporterOption> options = {});

// The visible metric name of a statistic: every run of characters other than "_", ASCII
// letters and digits in `name` becomes one "_", then "." and the statistic.
std::string GetVisibleName(std::string_view name, std::string_view stat);

// Splits a statistic key "<...|>base.type" at its last "." and the last "|" before it, in one
// scan; false for a key without ".".
bool SplitStatKey(std::string_view key, std::string_view& base, std::string_view& type);

}  // namespace fq::graph::processors::reporters
