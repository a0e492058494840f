// What the log-to-pattern processor and its reporter take from the run, and the settings of one
// log-to-pattern node.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fq/rpc/aggregator.h"
#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/item/factory.h"
#include "fq/item/runtime_view.h"
#include "fq/metrics/ratelimit/ratelimit.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/records.h"
#include "fq/runtime/logger.h"

namespace fq::graph {
struct FlowServices;
}

namespace fq::graph::processors {

struct LogToPatternProcessorDef {
  int64_t NumberOfClusters = 0;
  int64_t SamplesPerCluster = 0;
  Duration ReportingFrequency{0};
  Duration Retention{0};
  int64_t ThrottleLimitPerSecond = 0;
  std::vector<std::string> GroupBy;
  // Idle time after which a group is dropped; 0 keeps the reporter's 5 minutes.
  Duration PatternGroupEvictionInterval{0};
};

inline constexpr int64_t kDefaultNumberOfClusters = 15;
inline constexpr int64_t kDefaultSamplesPerCluster = 1;
inline constexpr Duration kDefaultReportingFrequency = std::chrono::minutes(3);
inline constexpr Duration kDefaultRetention = std::chrono::minutes(10);
inline constexpr int64_t kDefaultThrottleLimitPerSecond = 200;
inline constexpr Duration kDefaultGroupEvictionInterval = std::chrono::minutes(5);
inline constexpr Duration kGroupEvictionCheckInterval = std::chrono::seconds(15);

// The definition in use: when any of the first five settings is 0, each of them that is 0
// takes its default; on a processor agent the reporting period is then a fifth.
LogToPatternProcessorDef ApplyLogToPatternDefaults(LogToPatternProcessorDef def,
                                                   std::string_view agent_mode);

// The run's services as the processor and its reporter use them. Every service is present.
struct LogToPatternRuntime {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::EventManager> event_manager;
  std::shared_ptr<model::HealthManager> health_manager;
  std::shared_ptr<item::Factory> item_factory;
  Clock* clock = &SystemClock();
  std::string tag;
  std::string agent_mode;  // "processor", "aggregator" or another mode
  model::SentimentWords sentiment_words;
  bool onboarding = false;
  double soft_cpu_limit = 0;
  // A processor agent's link to its aggregator; the no-op client when null.
  std::shared_ptr<rpc::v2::Aggregator> aggregator_client{};

  const std::string& GetAgentMode() const { return agent_mode; }
  const std::shared_ptr<model::EventManager>& GetEventManager() const { return event_manager; }
  const std::shared_ptr<model::HealthManager>& GetHealthManager() const { return health_manager; }
  const model::SentimentWords& GetSentimentWords() const { return sentiment_words; }
  const std::string& GetTag() const { return tag; }
  const std::shared_ptr<item::Factory>& ItemFactory() const { return item_factory; }
  runtime::Logger& Logger() const { return *logger; }

  static LogToPatternRuntime From(const item::GraphServices& services);
  // The same, in the agent mode the execution flow runs in when it names one.
  static LogToPatternRuntime From(const FlowServices& services);
};

// The limiters' and recorders' view of the same run: no metric registry is attached, so the
// counters are only read by their owners.
class LogToPatternLimiterRuntime final : public metrics::ratelimit::LimiterView {
 public:
  explicit LogToPatternLimiterRuntime(const LogToPatternRuntime& rt) : rt_(rt) {}
  std::string GetTag() const override { return rt_.tag; }
  runtime::Logger& Logger() const override { return *rt_.logger; }
  Clock& GetClock() const override { return *rt_.clock; }
  std::shared_ptr<metrics::R> Registry() const override { return nullptr; }
  bool IsOnboarding() const override { return rt_.onboarding; }
  model::RateLimitProvider* GetRateLimitProvider() const override { return nullptr; }
  double SoftCPULimit() const override { return rt_.soft_cpu_limit; }
  // The agent's own CPU use, measured while some CPU limiter is subscribed.
  int32_t CPUUsage() const override;
  void SubscribeCPU(const std::string& component) const override;
  void UnsubscribeCPU(const std::string& component) const override;

 private:
  LogToPatternRuntime rt_;
};

}  // namespace fq::graph::processors
