// The agent's own processor use, measured from the container engine's statistics of the agent's
// own container while at least one component (a CPU rate limiter) has subscribed. The holders
// hand CPUPercentage to the rate limiters' view.
//
//   stats::SelfCPUTracker tracker({.logger = logger, .engine = engine_fn,
//                                  .self_container_id = id_fn});
//   tracker.Subscribe("limiter-1");     // the first subscriber starts measuring, every 3 s
//   int32_t cpu = tracker.CPUPercentage();
//   tracker.Unsubscribe("limiter-1");   // the last one stops it
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/runtime/logger.h"
#include "fq/stats/collectors.h"

namespace fq::stats {

inline constexpr Duration kCPUTrackerPeriod = std::chrono::seconds(3);

struct SelfCPUOptions {
  runtime::Logger* logger = nullptr;  // required; outlives the tracker
  Clock* clock = &SystemClock();
  // Whether the agent runs as a container; runtime::IsAgentRunningAsContainer when absent.
  std::function<bool()> in_container;
  // The shared container engine, asked once, at the first subscription.
  std::function<Result<std::shared_ptr<ContainerEngine>>()> engine;
  // The agent's own container ("" when unknown), asked once with the engine.
  std::function<std::string()> self_container_id;
  size_t max_body_bytes = kDefaultMaxEngineBodyBytes;
};

class SelfCPUTracker {
 public:
  explicit SelfCPUTracker(SelfCPUOptions options);
  ~SelfCPUTracker();

  void Subscribe(const std::string& component);
  void Unsubscribe(const std::string& component);
  // The last measured percentage (0 before any); above 100 on several processors.
  int32_t CPUPercentage() const { return percentage_.load(std::memory_order_relaxed); }

  bool measuring() const;
  // Waits (real time, at most `timeout`) until `n` measurements have been tried.
  bool WaitForMeasurements(int n, Duration timeout = std::chrono::seconds(30)) const;

 private:
  void StartTask();
  void StopTask();
  void Measure();

  SelfCPUOptions options_;
  mutable std::mutex mu_;
  std::optional<std::set<std::string>> subscribers_;  // made at the first subscription
  std::shared_ptr<ContainerEngine> engine_;
  std::string container_id_;
  std::shared_ptr<Channel<int>> stop_;
  Task task_;
  std::atomic<int32_t> percentage_{0};

  mutable std::mutex tries_mu_;
  mutable std::condition_variable tries_cv_;
  int tries_ = 0;
};

// The percentage of one statistics record: CPU count x (CPU delta / system delta) x 100, 0 when
// either delta is not positive; "failed to unmarshal container stat json, err: %v" when the
// record does not decode.
Result<double> SelfCPUPercentage(std::string_view stats_json);

// The process's tracker, which every run's CPU limiters share: the container engine through the
// container inputs' client, the agent's own container from its cgroup tables. Made at first use
// and never destroyed, so a limiter stopping late never finds it gone.
SelfCPUTracker& ProcessSelfCPUTracker();

}  // namespace fq::stats
