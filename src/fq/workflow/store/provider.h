// The per-workflow store: the statistic sink of the workflow's stat pipes, the metric queue its
// observation reporter drains, the hand-over of threshold alerts, a short-lived view of recent
// values and patterns for the statistics exposition, the anomaly and rule context sources, and
// the front of the workflow's cluster store.
//
//   auto store = NewProvider(rt, cluster_provider, rule_contexts, health, {WithName("wf")});
//   (*store)->Start(ctx);
//   dispatch -> (*store)->EnqueueAll(stats, attrs);      // stat pipes
//   auto groups = (*store)->DequeueAll();                // observation reporter
//   (*store)->Stop(deadline);                            // ends alert hand-overs too
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/component.h"
#include "fq/base/task.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/store/cluster_provider.h"
#include "fq/workflow/store/runtime.h"

namespace fq::workflow::store {

// The recent lines behind each rule metric, per source. Keys are "<workflow>|<metric>" in
// their metric-friendly forms, so lookups ignore case and blanks.
class RuleContextLogProvider final : public Component {
 public:
  // "rule-provider"
  std::string Name() const override { return "rule-provider"; }
  Result<void> Start(const Context& ctx) override;
  // Empties the table.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  void Put(std::string_view workflow, std::string_view source_id, std::string_view metric_name,
           std::string_view description, std::shared_ptr<ptypes::ContextProvider> provider);
  std::optional<ptypes::RuleContext> Get(std::string_view workflow, std::string_view source_id,
                                         std::string_view metric_name) const;
  // Every rule context of the source, whatever its workflow and metric.
  void Delete(std::string_view source_id);

 private:
  struct Rule {
    std::string description;
    std::shared_ptr<ptypes::ContextProvider> provider;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Rule>, std::less<>> rules_;
  std::atomic<bool> running_{false};
};

// The limits the pipeline manager sets while the agent onboards; the static limiters read them.
class StaticRateLimitProvider final : public model::RateLimitProvider {
 public:
  // Nothing for a name never set (the limiter then keeps its own, 200 by default).
  std::optional<int32_t> GetStaticRateLimit(std::string_view key) override;
  void SetStaticRateLimit(std::string_view key, int64_t limit) override;

 private:
  std::mutex mu_;
  std::map<std::string, int32_t, std::less<>> limits_;
};
inline constexpr int32_t kDefaultStaticRateLimit = 200;

struct ProviderOptions {
  std::string name;
  bool log_object_pool = false;
};
using ProviderOption = std::function<void(ProviderOptions&)>;
ProviderOption WithName(std::string name);
ProviderOption WithLogObjectPoolEnabled();

class Provider final : public Component,
                       public ptypes::MetricProvider,
                       public ptypes::output::MetricProvider,
                       public ptypes::output::ClusterProvider {
 public:
  // Use NewProvider.
  Provider(const StoreView& rt, std::string name, bool log_object_pool,
           std::shared_ptr<store::ClusterProvider> clusters,
           std::shared_ptr<RuleContextLogProvider> rule_contexts,
           std::shared_ptr<model::HealthManager> health);
  ~Provider() override;

  std::string Name() const override { return name_; }
  // Publishes the exposition views (when the exposition runs) and starts their expiry task.
  Result<void> Start(const Context& ctx) override;
  // Ends waiting alert hand-overs, withdraws the views, stops the cluster store and leaves the
  // store registry.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // Statistics. `item.Timestamp` is read as whole seconds since 1970; 0 stamps the current time.
  void Enqueue(const metrics::histogram::Item& item,
               const std::vector<metrics::histogram::KeyVal>& attrs) override;
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<metrics::histogram::KeyVal>& attrs) override;
  std::optional<ptypes::StatMap> Peek() override;
  model::Observations DequeueAll() override;

  // Alerts.
  Result<void> EnqueueAlert(const Context& ctx, std::shared_ptr<metrics::Alert> alert) override;
  Channel<std::shared_ptr<metrics::Alert>>& AlertsChannel() override { return alerts_; }
  uint64_t DroppedAlerts() const { return dropped_alerts_.load(); }

  // Context sources.
  void RegisterContextSource(std::string_view source_id,
                             std::shared_ptr<ptypes::ContextProvider> provider) override;
  void UnRegisterContextSource(std::string_view source_id) override;
  std::vector<std::shared_ptr<model::Log>> ReadContext(std::string_view source_id) override;
  void RegisterRuleContextSource(std::string_view workflow, std::string_view source_id,
                                 std::string_view metric_name, std::string_view description,
                                 std::shared_ptr<ptypes::ContextProvider> provider) override;
  void UnRegisterRuleContextSource(std::string_view source_id) override;
  std::optional<ptypes::RuleContext> GetRuleContextSource(std::string_view workflow,
                                                          std::string_view source_id,
                                                          std::string_view metric_name) override;

  // Patterns, passed on to the cluster store.
  Result<void> AddClusterSample(const model::SourceDef& source,
                                std::shared_ptr<model::ClusterData> data,
                                const model::Log& log) override;
  void RegisterClusterSource(const model::SourceDef& source,
                             std::shared_ptr<const model::ClusterRule> rule) override;
  void RegisterDropRateRecorder(
      const model::SourceDef& source,
      std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder) override;
  Result<void> RemoveCluster(const model::SourceDef& source, uint64_t cluster_id) override;
  void UnregisterClusters(const model::SourceDef& source) override;
  std::vector<std::shared_ptr<model::Clusters>> Clusters() override;
  std::vector<std::shared_ptr<model::Clusters>> ExpvarClusters() override;

  // The exposition views, as published.
  std::vector<metrics::exp::PromMetric> PromStats();
  std::vector<metrics::exp::PromMetric> PromClusters();
  // One expiry pass (what the task does every 5 seconds).
  void ExpirePromStats();

 private:
  struct Stamped {
    metrics::histogram::Stat stat;
    WallTime at;
  };
  void Leave();

  const StoreView& rt_;
  runtime::Logger& logger_;
  std::string name_;
  bool log_object_pool_;
  std::shared_ptr<store::ClusterProvider> clusters_;
  std::shared_ptr<RuleContextLogProvider> rule_contexts_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<model::AttributeProvider> attributes_;

  std::mutex contexts_mu_;
  std::map<std::string, std::shared_ptr<ptypes::ContextProvider>, std::less<>> contexts_;
  std::mutex temp_mu_;  // before prom_mu_ when both are held
  std::map<std::string, Stamped> temp_;
  std::mutex prom_mu_;
  std::map<std::string, Stamped> prom_;

  Channel<std::shared_ptr<metrics::Alert>> alerts_{0};
  std::atomic<uint64_t> dropped_alerts_{0};

  std::mutex life_mu_;
  bool started_ = false, stopped_ = false, published_ = false, registered_ = true;
  Channel<int> stop_expiry_{0};
  Task expiry_;
};

// Enters the store in the process's store registry under its name ("store-%d" of the number of
// stores when none is given); a name already taken is refused.
Result<std::shared_ptr<Provider>> NewProvider(const StoreView& rt,
                                              std::shared_ptr<store::ClusterProvider> clusters,
                                              std::shared_ptr<RuleContextLogProvider> rule_contexts,
                                              std::shared_ptr<model::HealthManager> health,
                                              std::vector<ProviderOption> options = {});

// The store registered under `name`, if any.
std::shared_ptr<Provider> LookupProvider(std::string_view name);

inline constexpr Duration kPromSweepInterval = std::chrono::seconds(5);
inline constexpr Duration kPromRetention = std::chrono::seconds(30);

}  // namespace fq::workflow::store
