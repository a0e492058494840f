// The aggregator's log-pattern store: processors send their patterns bucket by bucket, the
// aggregator server turns each request into an "add-cluster-patterns" event scoped by the
// workflow, and this store merges what every processor sent for one logical source since the
// last snapshot. At each regular snapshot every bucket is ranked: each processor host gets a
// share of the reported patterns (TopLimit of them, at most twice that in all) in proportion to
// the lines it counted, patterns sent by several hosts are merged (counters added, the lower
// sentiment score, at most SampleSize samples drawn at random from both), and the store starts
// the next period empty. A forced snapshot serves the last regular one unchanged.
//
//   auto store = NewAggregatorClusterProvider(rt, "wf", events, host);   // subscribed
//   auto due = (*store)->SnapshotCluster(false);                         // the cluster reporter
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/model/cluster.h"
#include "fq/model/event.h"
#include "fq/workflow/store/cluster_provider.h"

namespace fq::workflow::aggregator {

inline constexpr int kLogicalGroupParts = 5;

// The source as the aggregator holds it: the logical group's fifth part as the escaped logical
// source ("##" read as "," in the logical source), the aggregator's host and agent mode.
Result<model::SourceDef> ToLogicalSource(const std::string& logical_group,
                                         const model::SourceDef& source, const std::string& host,
                                         const model::AgentMode& mode);

// Picks list 0 (false) or list 1 (true); nothing when the random source failed.
using RandomPick = std::function<std::optional<bool>()>;
// From the system's cryptographic source.
std::optional<bool> CryptoRandomPick();

class AggregatorClusterProvider final
    : public store::ClusterProvider,
      public model::Subscriber,
      public std::enable_shared_from_this<AggregatorClusterProvider> {
 public:
  AggregatorClusterProvider(const store::StoreView& rt, std::string workflow,
                            std::shared_ptr<model::EventManager> events, std::string host,
                            RandomPick random = CryptoRandomPick);

  // "AggregatorClusterProvider-<workflow>"
  std::string Name() const override;
  Result<void> Start(const Context& ctx) override;
  // Unsubscribes.
  Result<void> Stop(const Context& deadline) override;
  // The four gauges (0: merged patterns are not held between snapshots) and "component"
  // "provider".
  fq::Health Health() override;

  void ProcessEvent(const model::EventData& event) override;
  // Merges one processor's patterns into the entry of its logical group.
  void AddAggClusters(const model::AggregatorClusterPayload& payload);

  Result<void> AddClusterSample(std::shared_ptr<model::ClusterData>, const model::Log&, bool,
                                const model::SourceDef&) override {
    return Ok();
  }
  void RegisterClusterSource(std::shared_ptr<const model::ClusterRule>,
                             const model::SourceDef&) override {}
  void RegisterDropRateRecorder(std::shared_ptr<metrics::ratelimit::DropRateRecorder>,
                                const model::SourceDef&) override {}
  Result<void> RemoveCluster(uint64_t, const model::SourceDef&) override { return Ok(); }
  std::vector<std::shared_ptr<model::Clusters>> SnapshotCluster(bool force) override;
  void UnregisterClusters(const model::SourceDef&) override {}

  // Ranks every bucket of an entry in place (exposed for tests).
  void Rank(model::Clusters& entry);

 private:
  friend Result<std::shared_ptr<AggregatorClusterProvider>> NewAggregatorClusterProvider(
      const store::StoreView&, const std::string&, std::shared_ptr<model::EventManager>,
      const std::string&, RandomPick);
  void MergeSamples(model::AggregatorCluster& into, const model::AggregatorCluster& from,
                    int64_t sample_size);

  const store::StoreView& rt_;
  runtime::Logger& logger_;
  std::string workflow_;
  std::shared_ptr<model::EventManager> events_;
  std::string host_;
  RandomPick random_;
  std::map<std::string, std::shared_ptr<model::Clusters>> clusters_;
  std::map<std::string, int64_t> config_timestamps_;
  std::vector<std::shared_ptr<model::Clusters>> prom_clusters_;
  std::shared_ptr<metrics::Gauge> count_, bytes_, sample_count_, sample_bytes_;
  std::atomic<bool> running_{false};
  std::atomic<bool> subscribed_{false};
};

// Made and subscribed to "add-cluster-patterns" of the workflow.
Result<std::shared_ptr<AggregatorClusterProvider>> NewAggregatorClusterProvider(
    const store::StoreView& rt, const std::string& workflow,
    std::shared_ptr<model::EventManager> events, const std::string& host,
    RandomPick random = CryptoRandomPick);

}  // namespace fq::workflow::aggregator
