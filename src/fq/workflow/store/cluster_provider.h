// Per-workflow log-pattern stores: what the clustering processors add samples to and what the
// cluster reporter and the statistics exposition take snapshots of.
//
//   auto cp = NewClusterProvider(rt, "wf");          // the local store unless "aggregator" mode
//   (*cp)->RegisterClusterSource(rule, source);
//   (*cp)->AddClusterSample(data, line, false, source);   // from any task
//   auto due = (*cp)->SnapshotCluster(false);        // the cluster reporter, every period
//
// Every operation of every store serialises on one process-wide lock, except that a sample for
// a pattern already known takes it shared: the sample write and the counter are safe on their
// own (the sample buffer has its lock, the counter is atomic).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/regex.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/ratelimit/ratelimit.h"
#include "fq/model/cluster.h"
#include "fq/workflow/store/runtime.h"

namespace fq::workflow::store {

class ClusterProvider : public Component {
 public:
  // `pooled`: the caller reuses `log` after the call (the store keeps its own copy anyway).
  virtual Result<void> AddClusterSample(std::shared_ptr<model::ClusterData> data,
                                        const model::Log& log, bool pooled,
                                        const model::SourceDef& source) = 0;
  virtual void RegisterClusterSource(std::shared_ptr<const model::ClusterRule> rule,
                                     const model::SourceDef& source) = 0;
  virtual void RegisterDropRateRecorder(
      std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder,
      const model::SourceDef& source) = 0;
  virtual Result<void> RemoveCluster(uint64_t cluster_id, const model::SourceDef& source) = 0;
  // `force`: every source, changing nothing; otherwise the due sources, whose counts become
  // estimates and whose older buckets are handed over.
  virtual std::vector<std::shared_ptr<model::Clusters>> SnapshotCluster(bool force) = 0;
  virtual void UnregisterClusters(const model::SourceDef& source) = 0;
};

// The one lock every cluster store of the process takes.
std::shared_mutex& ClusterStoreLock();

// Makes the aggregator's merging store; an aggregator run passes it (agent::AggregatorClusterStores).
using AggregatorClusterStoreFactory = std::function<Result<std::shared_ptr<ClusterProvider>>(
    const StoreView& rt, const std::string& workflow, std::shared_ptr<model::EventManager> events)>;

// The store `aggregator` makes in "aggregator" mode (an error when it is empty), the local one
// otherwise.
Result<std::shared_ptr<ClusterProvider>> NewClusterProvider(
    const StoreView& rt, const std::string& workflow,
    const AggregatorClusterStoreFactory& aggregator = nullptr);

// The sample byte cap of FQ_MAX_CLUSTER_SAMPLE_BYTE_SIZE: "2MB" is 2000000, "512kib" 524288,
// "1.5 k" 1500; an empty or unreadable value gives 1 MiB, and 0 means no limit.
// A size setting: a number, an optional blank and a unit; "KiB"-style units are powers of
// 1024, "k" and "KB" powers of 1000 ("512kib" is 524288, "1.5 k" 1500).
Result<int64_t> ParseSizeSetting(std::string_view text);

inline constexpr int64_t kDefaultClusterSampleByteCap = int64_t{1} << 20;
int64_t ClusterSampleByteCap(std::string_view text);

// Scores a pattern 0 when a positive exception matches, else minus its negative words.
class SentimentScorer {
 public:
  SentimentScorer(runtime::Logger& logger, const model::SentimentWords& words);
  double Score(std::string_view pattern) const;

 private:
  runtime::Logger& logger_;
  std::shared_ptr<const Regex> negative_, positive_;
};

// "(?i)(a|b)" of the enabled fragments, or nothing for none.
std::optional<std::string> MergeSentimentWords(const std::map<std::string, bool>& words);

// The local store. Use NewClusterProvider.
class DefaultClusterProvider final : public ClusterProvider {
 public:
  DefaultClusterProvider(const StoreView& rt, std::string workflow);

  // "ClusterProvider"
  std::string Name() const override { return "ClusterProvider"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  // The four gauges ("<workflow>/cluster_count" ...) and "component" "provider".
  fq::Health Health() override;

  Result<void> AddClusterSample(std::shared_ptr<model::ClusterData> data, const model::Log& log,
                                bool pooled, const model::SourceDef& source) override;
  void RegisterClusterSource(std::shared_ptr<const model::ClusterRule> rule,
                             const model::SourceDef& source) override;
  void RegisterDropRateRecorder(std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder,
                                const model::SourceDef& source) override;
  Result<void> RemoveCluster(uint64_t cluster_id, const model::SourceDef& source) override;
  std::vector<std::shared_ptr<model::Clusters>> SnapshotCluster(bool force) override;
  void UnregisterClusters(const model::SourceDef& source) override;

  // The source's bucket count (0 when it is not registered).
  size_t Buckets(const model::SourceDef& source) const;

 private:
  struct Entry {
    model::Clusters clusters;
    bool late_arrival = false;
  };
  struct DropRateInfo {
    std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder;
    double last_drop = 0, last_pass = 0;
  };

  Duration Period(const model::ClusterRule& rule) const;
  Result<size_t> BucketIndex(const Entry& e, const model::Log& log) const;
  std::shared_ptr<model::Cluster> NewCluster(std::shared_ptr<model::ClusterData> data,
                                             const model::ClusterRule& rule) const;
  double PassRate(const std::string& group);

  const StoreView& rt_;
  runtime::Logger& logger_;
  std::string workflow_;
  SentimentScorer sentiment_;
  int64_t sample_cap_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  std::unordered_map<std::string, DropRateInfo> drop_rates_;
  std::shared_ptr<metrics::Gauge> count_, bytes_, sample_count_, sample_bytes_;
  std::atomic<bool> running_{false};
};

}  // namespace fq::workflow::store
