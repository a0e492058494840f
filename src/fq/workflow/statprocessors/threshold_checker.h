// The workflow's threshold checker: compares every statistic the threshold-check pipe peeks
// with the rule thresholds (per source and metric-name prefix, registered while pipes are built)
// and the workflow's configured thresholds, and hands every hit to the alert sink (the
// workflow's store) as an alert.
//
//   auto tc = NewThresholdChecker(rt, "wf", grace, defs, store);
//   tc->SetThreshold("src", "errors", false, rule_threshold);
//   tc->Start(ctx);  ...  tc->Process(ctx, peeked);   // on the threshold-check pipe's task
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/base/expiring_cache.h"
#include "fq/metrics/names.h"
#include "fq/model/pipeline_def.h"
#include "fq/workflow/ptypes/contracts.h"
#include "fq/workflow/statprocessors/runtime.h"

namespace fq::workflow::statprocessors {

// The result of one comparison.
struct ThresholdHitDesc {
  double ThresholdValue = 0;
  double Value = 0;
  std::string Desc;
  std::string Type;  // the limit's name or the operator
  bool Hit = false;
  bool BelongsToMultiCondition = false;
};

inline constexpr Duration kHitCountExpiry = std::chrono::hours(1);
inline constexpr Duration kDefaultConditionsFlushInterval = std::chrono::seconds(5);

class ThresholdChecker final : public ptypes::ThresholdChecker {
 public:
  ThresholdChecker(const StatProcessorView& rt, std::string workflow, Duration grace_period,
                   std::vector<model::ThresholdDef> defs, std::shared_ptr<ptypes::AlertSink> alerter,
                   std::unique_ptr<cache::ExpiringCache<std::string, std::shared_ptr<int64_t>>>
                       hit_counts);
  ~ThresholdChecker() override;

  // "<workflow>-threshold-checker"
  std::string Name() const override { return name_; }
  // Builds the state of the "and" thresholds afresh.
  Result<void> Start(const Context& ctx) override;
  // Idempotent.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  // Alerts go out before it returns; nothing is passed on.
  ptypes::StatMap Process(const Context& ctx, const ptypes::StatMap& stats) override;
  void SetThreshold(std::string_view source, std::string_view metric_prefix, bool granular_metrics,
                    const model::RuleThreshold& threshold) override;

  // The rule threshold registered for the source and prefix, if any.
  std::optional<model::RuleThreshold> RuleThresholdOf(std::string_view source,
                                                      std::string_view prefix) const;
  // Alerts that could not be handed over (the sink stopped, the pipe stopped).
  uint64_t DroppedAlerts() const { return dropped_alerts_.load(); }

 private:
  struct RuleEntry {
    model::RuleThreshold threshold;
    bool granular = false;
  };
  struct TriggerCondition {
    bool triggered = false;
    metrics::Metric metric;
    ThresholdHitDesc desc;
  };
  struct FlushTimestamp {
    WallTime last_flush;
    Duration interval{0};
  };

  std::pair<ThresholdHitDesc, bool> RuleThresholdHit(const metrics::Metric& m, double value);
  ThresholdHitDesc CheckBasicThresholds(const metrics::Metric& m, const model::RuleThreshold& t,
                                        double value);
  ThresholdHitDesc WorkflowThresholdHit(const metrics::Metric& m, double value);
  ThresholdHitDesc CheckAdvancedThreshold(const metrics::Metric& m, double value,
                                          const model::ThresholdDef& def);
  ThresholdHitDesc Compare(const metrics::Metric& m, const std::string& name,
                           const std::string& metric_name, const RegexPtr& pattern,
                           const std::string& op, double value, double threshold,
                           int64_t consecutive);
  ThresholdHitDesc HandleConsecutiveHits(const metrics::Metric& m, const std::string& name,
                                         std::string_view scope, int64_t limit, double value,
                                         double threshold, ThresholdHitDesc result);
  std::shared_ptr<int64_t> ConsecutiveHitCount(const metrics::Metric& m, const std::string& name,
                                               std::string_view scope);
  void InitializeMultiConditionsMaps();
  void FlushMultiConditionsMap();
  void Send(const Context& ctx, std::vector<metrics::TriggeredMetric> metrics);

  const StatProcessorView& rt_;
  runtime::Logger& logger_;
  const std::string name_;
  const Duration grace_period_;
  const std::vector<model::ThresholdDef> defs_;
  const std::shared_ptr<ptypes::AlertSink> alerter_;

  mutable std::shared_mutex thresholds_mu_;
  std::map<std::string, std::map<std::string, RuleEntry>, std::less<>> thresholds_;
  std::unique_ptr<cache::ExpiringCache<std::string, std::shared_ptr<int64_t>>> hit_counts_;

  // Used by Process and Start only (the pipe's task).
  std::map<std::string, std::map<std::string, TriggerCondition>> multi_conditions_;
  std::map<std::string, FlushTimestamp> last_conditions_flush_;

  std::atomic<bool> running_{false};
  std::once_flag stop_once_;
  std::atomic<uint64_t> dropped_alerts_{0};
};

// Makes the checker and its hit-count cache (an hour's expiry, swept every hour).
Result<std::shared_ptr<ThresholdChecker>> NewThresholdChecker(
    const StatProcessorView& rt, std::string workflow, Duration grace_period,
    std::vector<model::ThresholdDef> defs, std::shared_ptr<ptypes::AlertSink> alerter);

// "AnomalyScoreLimit: %.2f, IntervalUpperLimit: %.2f, IntervalLowerLimit: %.2f, Consecutive: %d,
// MaxDuration: %.2f", an unset limit printing 0.00.
std::string ThresholdText(const model::RuleThreshold& t);

}  // namespace fq::workflow::statprocessors
