// Line-by-line admission for clustering: a limiter says whether a log line may pass, a
// recorder counts the lines let through and dropped.
//
//   auto limiter = ratelimit::New(rt, "group-a", ratelimit::kStrategyStatic, 200, 1s);
//   limiter->Start();
//   recorder->Add(limiter->Allow(line));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/metrics/instruments.h"

namespace fq::model {
class RateLimitProvider;
}  // namespace fq::model
namespace fq::runtime {
class Logger;
}  // namespace fq::runtime

namespace fq::metrics {
class R;
}  // namespace fq::metrics

namespace fq::metrics::ratelimit {

// What the limiters and the recorder need of the agent.
class LimiterView : public GaugeRuntime {
 public:
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  // Where the counters and the gauge are registered.
  virtual std::shared_ptr<R> Registry() const = 0;
  virtual bool IsOnboarding() const = 0;
  // nullptr when there is none.
  virtual model::RateLimitProvider* GetRateLimitProvider() const = 0;
  // The soft CPU limit as a share (0.8 for 80 %); 0 or less turns CPU limiting off.
  virtual double SoftCPULimit() const = 0;
  // The agent's own CPU use in percent, as last measured (0 when not measured).
  virtual int32_t CPUUsage() const = 0;
  // A CPU limiter subscribes under its name while it runs, so the agent measures its own CPU use
  // only while some limiter reads it.
  virtual void SubscribeCPU(const std::string& component) const { (void)component; }
  virtual void UnsubscribeCPU(const std::string& component) const { (void)component; }
};

inline constexpr int kStrategyCPU = 1;
inline constexpr int kStrategyStatic = 3;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual bool Allow() = 0;
  // What `n` calls of Allow one after another would tell, for a limiter that passes the first
  // of them and drops the rest: how many pass. Nothing for a limiter whose drops may fall
  // anywhere among them, which Allow answers line by line.
  virtual std::optional<size_t> AllowFirst(size_t n) {
    (void)n;
    return std::nullopt;
  }
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class DropRateRecorder {
 public:
  virtual ~DropRateRecorder() = default;
  virtual void Add(bool passed) = 0;
  // Add(true) `passed` times and Add(false) `dropped` times.
  virtual void AddMany(size_t passed, size_t dropped) {
    for (size_t i = 0; i < passed; ++i) Add(true);
    for (size_t i = 0; i < dropped; ++i) Add(false);
  }
  virtual double GetDropCount() const = 0;
  virtual double GetPassCount() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Strategy 1: the CPU-adaptive limiter; 3: the static limiter (`limit` lines per `period`, the
// first limit - 1 of a period pass); anything else: a limiter that passes every line. The
// runtime must outlive the limiter.
std::unique_ptr<RateLimiter> New(const LimiterView& rt, std::string_view name, int strategy,
                                 int32_t limit, Duration period);
// "<name>-drop-rate-recorder" with "clustering_dropped_lines_total" and
// "clustering_passed_lines_total".
std::unique_ptr<DropRateRecorder> NewRecorder(const LimiterView& rt, std::string_view name);
// Counts nothing; the recorder a pipe has before it is given one.
DropRateRecorder& NoOpRecorder();

// The CPU-adaptive limiter's settings.
inline constexpr Duration kCPURefreshInterval = std::chrono::seconds(3);
inline constexpr int32_t kDropRateStep = 5;
inline constexpr int32_t kMaxDropRate = 95;

}  // namespace fq::metrics::ratelimit
