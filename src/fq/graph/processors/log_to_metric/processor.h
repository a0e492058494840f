// The log-to-metric processor: matches the raw text of every log item against one pattern and
// turns matches into measurements. In occurrence mode each match counts 1; in dimension mode
// the named capture groups of the pattern split matches into dimension groups, and a numeric
// capture group can give the measured value, optionally rewritten by an expression. Every
// measurement goes to a metric reporter (one per dimension group, one in occurrence mode) that
// keeps a layered histogram per group and flushes its statistics as metric items.
//
// A buffer processor: its output leaves only through the flusher the buffer node sets.
//
//   auto p = log_to_metric::NewProcessor(runtime, "errors", std::move(def));
//   p->SetFlusher(node);  p->Start(ctx);  p->Process(ctx, item);  ...  p->Stop(ctx);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/ids.h"
#include "fq/base/utils.h"
#include "fq/expr/manager.h"
#include "fq/graph/processors/group_by.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/processors/reporters/metric_reporter.h"
#include "fq/metrics/instruments.h"
#include "fq/model/pipeline_def.h"
#include "fq/text/patterns/pattern_manager.h"

namespace fq::graph::processors::log_to_metric {

inline constexpr std::string_view kComponent = "log_to_metric_processor";
inline constexpr std::string_view kMetricCategoryL2M = "l2m";
inline constexpr std::string_view kOtherGroup = "other";
inline constexpr Duration kDefaultInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultRetention = std::chrono::hours(3);
inline constexpr int64_t kDefaultHistogramLimit = 1000;
inline constexpr Duration kDefaultHistogramEvictionInterval = std::chrono::minutes(5);
inline constexpr Duration kCheckInterval = std::chrono::seconds(5);

using AnomalySettings = model::AnomalySettings;

struct ValueAdjustmentRule {
  std::string NumericDimension;
  std::string Expression;
};

struct DimensionGroup {
  // Capture-group names that make up the group key.
  std::vector<std::string> Dimensions;
  // The capture group holding the measured value; empty: value 1.
  std::string NumericDimension;
  // 0: the node's.
  Duration Interval{0};
  Duration Retention{0};
  log_to_metric::AnomalySettings AnomalySettings;
  std::string CustomSuffix;
  bool DimensionsAsAttributes = false;
  bool EnableReportingInPrometheus = false;
  // Joined with the node's list.
  std::vector<std::string> EnabledStats;
  // The group's own value expression over {"value": number}.
  std::string ValueAdjustmentRule;
};

struct OccurrenceProcessorDef {
  // Base metric name; empty: the node name.
  std::string GeneratedMetricName;
  std::optional<text::patterns::PatternManager> Pattern;
  Duration Interval = kDefaultInterval;
  Duration Retention = kDefaultRetention;
  log_to_metric::AnomalySettings AnomalySettings;
  bool DimensionsAsAttributes = false;
  // Statistics to keep, replacing the per-layer defaults.
  std::vector<std::string> EnabledStats;
  bool EnableReportingInPrometheus = false;
  std::vector<ValueAdjustmentRule> ValueAdjustmentRules;
  // Not empty: dimension mode.
  std::vector<DimensionGroup> DimensionGroups;
  std::vector<std::string> GroupBy;
  int64_t MaxHistogramsAllowed = kDefaultHistogramLimit;
  // 0: the reporter's own default.
  Duration HistogramEvictionInterval = kDefaultHistogramEvictionInterval;
};

class Processor;
using Option = std::function<void(Processor&)>;

class Processor final : public BufferProcessor {
 public:
  ~Processor() override;

  // "<node>-log-to-metric-buffer".
  std::string Name() const override { return name_; }
  ProcessResult Process(const Context& ctx, item::Item& item) override;
  // The lines of a batch as Process takes them one by one, with one clock reading for the
  // batch, and each run of matching lines of one source recorded into its group in one step.
  bool ProcessBatch(const Context& ctx, item::ItemSpan items,
                    std::vector<fq::Error>& failed) override;
  void SetFlusher(Flusher* flusher) override;
  // The metrics leave at the reporters' ticks only.
  bool HandsOnLater() const override { return true; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& ctx) override;
  fq::Health Health() override;

  // The definition as the processor runs it (dimension groups merged with the node's settings).
  const OccurrenceProcessorDef& Def() const { return def_; }
  const std::vector<std::shared_ptr<reporters::Reporter>>& Reporters() const { return reporters_; }
  // The layer definitions the histograms of reporter `i` are made with.
  std::vector<metrics::histogram::LayerDef> LayerDefs(size_t i) const;
  // Added to every reporter the processor makes; for options.
  std::vector<reporters::ReporterOption>& ReporterOptions() { return reporter_opts_; }

  struct HistBuilder;

 private:
  friend Result<std::shared_ptr<Processor>> NewProcessor(
      std::shared_ptr<const reporters::ReporterRuntime>, std::string, OccurrenceProcessorDef,
      std::vector<Option>);
  Processor() = default;

  // The item's log read in place (a log item of the factory's schema); nullptr otherwise.
  item::LogItem* InPlace(item::Item& item) const;
  ProcessResult ProcessPattern(item::LogItem& log, std::string_view raw);
  // A matching line's value into its group, at `now` (else at the reporter's clock's time).
  ProcessResult RecordMatch(item::LogItem& log, std::optional<WallTime> now);
  // The payload of a line of the log's source, made once per source on this thread: its group
  // name, metric name and category, the value and item set per line. Only without group-by keys
  // (the group is then the source's); nullptr where the source map cannot tell.
  // `group` receives where the source's last value went, kept beside the payload.
  // `source`, when given, receives the source map the payload was made for.
  reporters::AddToHistogramPayload* SourcePayload(item::LogItem& log,
                                                  reporters::Reporter::KnownGroup*& group,
                                                  const void** source = nullptr) const;
  ProcessResult ProcessDimensionGroups(item::LogItem& log, std::string_view raw);
  std::pair<std::string, bool> GetGroupName(item::LogItem& log) const;
  bool LimitApplies(const reporters::Reporter& reporter, const std::string& group) const;
  std::string BaseMetricName() const;
  void Track(const fq::Error& err);
  // A line's count goes straight to the hit counter's window where it has the usual one.
  void Hit() {
    if (hit_window_ != nullptr) [[likely]] {
      hit_window_->Incr(1);
      return;
    }
    hit_counter_->Add(1);
  }
  void Hits(int64_t n) {
    if (hit_window_ != nullptr) [[likely]] {
      hit_window_->Incr(n);
      return;
    }
    hit_counter_->Add(n);
  }
  void Miss() { miss_counter_->Add(1); }

  std::shared_ptr<const reporters::ReporterRuntime> runtime_;
  std::string name_;
  std::string processor_name_;
  OccurrenceProcessorDef def_;
  std::vector<std::shared_ptr<const expr::Manager>> value_adjustment_rules_;
  GroupByManagers group_by_expressions_;
  std::vector<std::shared_ptr<reporters::Reporter>> reporters_;
  std::vector<std::shared_ptr<HistBuilder>> builders_;
  std::vector<reporters::ReporterOption> reporter_opts_;
  std::vector<std::unique_ptr<NoOpFlush>> no_op_flushers_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<item::Factory> item_factory_;
  std::string agent_mode_;
  std::atomic<bool> is_running_{false};
  Context ctx_;
  CancelFunc cancel_fn_;
  std::shared_ptr<metrics::Counter> hit_counter_;
  std::shared_ptr<metrics::Counter> miss_counter_;
  metrics::RateWindow* hit_window_ = nullptr;  // hit_counter_'s, which keeps it alive
  utils::AtomicError last_err_;
  const uint64_t id_ = NewInstanceId();  // tells this processor's cached payloads from another's

};

// Builds the processor (stopped) with its reporters; fails for a group-by or value expression
// that does not compile and for interval and retention settings no histogram can run with.
Result<std::shared_ptr<Processor>> NewProcessor(
    std::shared_ptr<const reporters::ReporterRuntime> runtime, std::string node_name,
    OccurrenceProcessorDef def, std::vector<Option> options = {});

}  // namespace fq::graph::processors::log_to_metric
