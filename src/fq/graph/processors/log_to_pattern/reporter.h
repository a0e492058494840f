// The log-to-pattern processor's accumulator: per group, the clusters seen in the current
// period with their counts and a few sample lines. Its task reports the most and the least
// counted clusters of each group as "cluster_pattern_and_sample" items at every reporting tick
// (counts scaled back up by the group's pass rate), retires clusters not seen for the
// retention time and drops idle groups.
//
//   auto reporter = NewPatternReporter(rt, "patterns", def, {.pass_rate = ..., .retire = ...});
//   reporter->SetFlusher(buffer_node);
//   reporter->Start(ctx);
//   reporter->AddCluster(payload);   // for every clustered line
//   reporter->Stop(ctx);             // reports what is left, then ends the task
#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/clustering/drain/log_parser.h"
#include "fq/graph/processors/aggregate.h"
#include "fq/graph/processors/log_to_pattern/runtime.h"
#include "fq/graph/types.h"
#include "fq/item/typed.h"
#include "fq/model/event.h"

namespace aggregator_v2 {
class AddToClusterPatternsRequest;
class UpsertPatternBundleRequest;
}  // namespace aggregator_v2

namespace fq::net {
template <class T>
class AsyncRetry;
}

namespace fq::graph::aggregator {
template <class Request>
class BundleSender;
}

namespace fq::graph::processors {

struct PatternInfo {
  clustering::drain::ClusterRef PatternData;
  double SentimentScore = 0;
  bool IsNew = false;
  std::string PreProcessedText;
  std::string GroupClustererName;
  // False when SentimentScore was left for the reporter to ask the processor
  // (PatternReporterOptions::sentiment) once a cluster first enters its group's bundle, the only
  // time the score is read.
  bool SentimentKnown = true;
};

struct AddClusterPayload {
  std::string_view GroupName;     // borrowed for the call
  item::LogItem* Item = nullptr;  // borrowed for the call
  PatternInfo Info;
  bool HasAggregation = false;
};

struct PatternReporterOptions {
  // The group's share of lines let through since the last ask.
  std::function<double(const std::string& group)> pass_rate;
  std::function<Result<void>(const std::string& group, const clustering::drain::ClusterRef&)>
      retire;
  // Called after the group left the reporter, outside the reporter's lock.
  std::function<void(const std::string& group)> evict;
  // Called at every eviction check with the time and the idle limit, for groups the reporter
  // never saw (all of whose lines were throttled or rejected).
  std::function<void(WallTime now, Duration idle)> evict_idle;
  // 0 keeps kDefaultGroupEvictionInterval.
  Duration group_eviction_interval{0};
  // The sentiment score of a cluster's pattern, for payloads that leave it unknown.
  std::function<double(std::string_view pattern)> sentiment;
};

class PatternReporter {
 public:
  PatternReporter(LogToPatternRuntime rt, std::string processor_name, LogToPatternProcessorDef def,
                  PatternReporterOptions options);
  ~PatternReporter();
  PatternReporter(const PatternReporter&) = delete;
  PatternReporter& operator=(const PatternReporter&) = delete;

  const std::string& Name() const { return name_; }
  // nullptr hands the reports to nobody (they are dropped with a debug line).
  void SetFlusher(Flusher* flusher);
  // A sender or queue that cannot start or stop is logged; the reporter goes on without it.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(const Context& ctx);
  // The payload is read in place, not moved from.
  Result<void> AddCluster(AddClusterPayload&& payload);
  // The same for a caller that read the clock already: `now` is the line's time.
  Result<void> AddClusterAt(AddClusterPayload&& payload, WallTime now);
  // AddClusterAt of each payload in order, all at `now`, under one hold of the reporter: what
  // each line's own call would have answered with an error goes to `failed` with the payload's
  // index. A payload's PatternData is left to the caller.
  void AddClustersAt(std::span<AddClusterPayload> payloads, WallTime now,
                     std::vector<std::pair<size_t, Error>>& failed);
  fq::Health Health() const;

  // The passes the task runs at its ticks; `tick` is the tick's scheduled time, so a group
  // reported at one tick is due again exactly one period later.
  void ReportItems(bool final, WallTime tick);
  void Retire();
  void EvictUnusedGroups();

  Duration group_eviction_interval() const { return group_eviction_interval_; }
  size_t GroupCount() const;

  // One sample line: a copy of its raw bytes and its time. A line without raw bytes keeps a
  // copy of the whole item, for the error its report logs.
  struct Sample {
    std::optional<std::string> raw;
    int64_t timestamp = 0;
    std::unique_ptr<item::Item> whole;
  };
  // The latest samples of a cluster, oldest dropped first (read under the reporter's lock).
  class SampleRing {
   public:
    explicit SampleRing(size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {}
    // Takes `log` as the latest sample, written over the oldest one's bytes: a cluster's lines
    // are mostly of one length, so the slot's text seldom grows.
    void Write(item::LogItem& log);
    // The samples held, oldest first, taken out of the ring.
    std::vector<Sample> Take();

   private:
    std::vector<Sample> slots_;
    size_t next_ = 0;
    size_t count_ = 0;
  };
  struct Cluster {
    clustering::drain::ClusterRef data;
    std::unique_ptr<SampleRing> samples;
    uint64_t periodic_counter = 0;
    double sentiment_score = 0;
  };
  struct Bundle {
    ValueMap fq_map;
    std::vector<std::shared_ptr<Cluster>> clusters;  // the one bucket
    // Looked up for every line; never walked in order.
    boost::unordered_flat_map<uint64_t, std::shared_ptr<Cluster>> by_id;
    // The cluster of the last line added, one of `clusters` (cleared when clusters retire).
    Cluster* last_cluster = nullptr;
    std::map<std::string, std::shared_ptr<Cluster>> by_pattern;
    bool has_clusters = true;
    WallTime last_loaded;
    std::unique_ptr<AggregateItem> aggregate;
    TextMap attributes;
    WallTime last_access;
    WallTime last_aggregator_report;
  };

 private:
  enum class TickKind { kReport, kRetire, kEvict };
  struct Tick {
    TickKind kind;
    WallTime at;
  };
  struct Schedule;

  class Subscriber;
  void Run();
  void Arm(TickKind kind, Duration period);
  // Processor agents: every group's clusters of the period go to the aggregator.
  void ReportClustersToAggregator(WallTime tick);
  // Processor agents: queues the group's bundle (called under the lock, never waits).
  // `at`: the line's time, read from the clock when absent.
  Result<void> Add(AddClusterPayload&& payload, std::optional<WallTime> at);
  using Groups = std::map<std::string, Bundle, std::less<>>;
  // One payload's add under the lock; `write_sample` false leaves its cluster's samples as they
  // are. `last`, where given, is the group the call before found, and gets this one's (the
  // reporter's own last group where not given); `last_name`, where given, the text that found
  // it, which a payload holding the same text (the same bytes in the same place, as the lines
  // of one run share it) needs not compare. `trace`: the logger traces (read once a batch).
  Result<void> AddLocked(AddClusterPayload& payload, WallTime now, bool write_sample,
                         Groups::iterator* last, std::string_view* last_name, bool trace);
  Result<void> ReportPatternBundleToAggregator(const AddClusterPayload& payload);
  // Aggregator agents: the processors' bundles and cluster reports.
  void ProcessEvent(const model::EventData& event);
  // The sample's raw bytes; logs the error and answers nothing when it has none.
  std::optional<std::string_view> RawOf(const Sample& sample) const;
  std::string ReportGroup(const std::string& group, Bundle& bundle, bool final, WallTime tick,
                          item::Items& out);

  const std::string name_;
  const std::string processor_name_;
  const LogToPatternProcessorDef def_;
  LogToPatternRuntime rt_;
  PatternReporterOptions options_;
  const Duration group_eviction_interval_;
  const bool processor_mode_;  // the agent runs as a processor agent

  std::atomic<bool> running_{false};
  // Set by Stop before its last report: a line added later would never be reported, so it is
  // refused and counted by the processor instead.
  std::atomic<bool> stopped_{false};
  // Taken for every line (or batch of lines) added, briefly: a plain mutex, cheaper to take
  // than a reader-writer lock.
  mutable std::mutex mu_;
  Groups groups_;
  // The group of the last line added, or groups_.end() (under mu_).
  Groups::iterator last_group_ = groups_.end();

  std::mutex flusher_mu_;
  Flusher* flusher_ = nullptr;
  std::unique_ptr<Flusher> no_op_flusher_;

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Schedule> schedule_;
  Task task_;

  std::unique_ptr<aggregator::BundleSender<aggregator_v2::UpsertPatternBundleRequest>> sender_;
  std::unique_ptr<net::AsyncRetry<aggregator_v2::AddToClusterPatternsRequest>> retry_;
  std::shared_ptr<Subscriber> subscriber_;
};

std::unique_ptr<PatternReporter> NewPatternReporter(LogToPatternRuntime rt,
                                                    std::string processor_name,
                                                    LogToPatternProcessorDef def,
                                                    PatternReporterOptions options);

}  // namespace fq::graph::processors
