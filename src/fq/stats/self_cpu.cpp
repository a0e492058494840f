#include "fq/stats/self_cpu.h"

#include <boost/json.hpp>
#include <utility>

#include "fq/base/format.h"
#include "fq/platform/docker/self_id.h"
#include "fq/runtime/host.h"
#include "fq/stats/docker_engine.h"
#include "fq/stats/internal/engine_json.h"

namespace fq::stats {

Result<double> SelfCPUPercentage(std::string_view stats_json) {
  auto parsed = internal::ParseSample(stats_json);
  if (!parsed) {
    return Errorf("failed to unmarshal container stat json, err: %v", parsed.error());
  }
  using internal::Path;
  using internal::U64;
  const auto& s = *parsed;
  const double cpu_delta =
      static_cast<double>(U64(Path(s, {"cpu_stats", "cpu_usage", "total_usage"})) -
                          U64(Path(s, {"precpu_stats", "cpu_usage", "total_usage"})));
  const double system_delta =
      static_cast<double>(U64(Path(s, {"cpu_stats", "system_cpu_usage"})) -
                          U64(Path(s, {"precpu_stats", "system_cpu_usage"})));
  double cpus = static_cast<double>(U64(Path(s, {"cpu_stats", "online_cpus"})));
  if (cpus == 0) {
    const auto* per = Path(s, {"cpu_stats", "cpu_usage", "percpu_usage"});
    if (per && per->is_array()) cpus = static_cast<double>(per->get_array().size());
  }
  if (system_delta > 0 && cpu_delta > 0) return cpus * (cpu_delta / system_delta) * 100;
  return 0.0;
}

SelfCPUTracker::SelfCPUTracker(SelfCPUOptions options) : options_(std::move(options)) {}

SelfCPUTracker::~SelfCPUTracker() {
  std::lock_guard lock(mu_);
  StopTask();
}

bool SelfCPUTracker::measuring() const {
  std::lock_guard lock(mu_);
  return stop_ != nullptr;
}

void SelfCPUTracker::Subscribe(const std::string& component) {
  auto& log = *options_.logger;
  std::lock_guard lock(mu_);
  const bool in_container =
      options_.in_container ? options_.in_container() : runtime::IsAgentRunningAsContainer();
  if (!in_container) {
    log.Warn("Non-docker cpu tracker is not implemented yet");
    return;
  }
  if (!subscribers_) {
    subscribers_.emplace();
    container_id_ = options_.self_container_id ? options_.self_container_id() : std::string();
    auto engine = options_.engine ? options_.engine()
                                  : Result<std::shared_ptr<ContainerEngine>>(
                                        Errorf("no container engine in this process"));
    if (engine) {
      engine_ = std::move(*engine);
    } else {
      log.Warn(
          "CPU tracker initialization failed to initialize docker client. CPU rate limiter will "
          "not activate err: %v",
          engine.error());
    }
  }
  const bool first = subscribers_->empty();
  subscribers_->insert(component);
  log.Debug("Component %s subscribed to cpu tracker", component);
  if (first) StartTask();
}

void SelfCPUTracker::Unsubscribe(const std::string& component) {
  auto& log = *options_.logger;
  std::lock_guard lock(mu_);
  if (!subscribers_ || subscribers_->empty()) {
    log.Warn("UnsubscribeSelfCPUTracker(%s) is called but there's no subscribers", component);
    return;
  }
  subscribers_->erase(component);
  log.Debug("Component %s unsubscribed from cpu tracker", component);
  if (subscribers_->empty()) {
    StopTask();
    log.Debug("Stopped tracking self cpu because there's no subscribers left");
  }
}

// Under mu_.
void SelfCPUTracker::StartTask() {
  auto ticker = options_.clock->NewTicker(kCPUTrackerPeriod);
  if (!ticker) return;  // not reached: the period is positive
  stop_ = std::make_shared<Channel<int>>(0);
  task_ = StartNamedTask("self-cpu-tracker",
                         [this, stop = stop_, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
                           options_.logger->Debug("Self cpu tracker task started");
                           while (true) {
                             std::optional<WallTime> tick;
                             std::optional<int> stopped;
                             if (Select({RecvCase(t->C(), tick), RecvCase(*stop, stopped)}) != 0) {
                               break;
                             }
                             Measure();
                           }
                           t->Stop();
                           options_.logger->Debug("Self cpu tracker task stopped");
                         });
}

// Under mu_; the task does not take it, so joining here cannot deadlock.
void SelfCPUTracker::StopTask() {
  if (!stop_) return;
  stop_->Close();
  task_.Join();
  stop_ = nullptr;
}

void SelfCPUTracker::Measure() {
  auto& log = *options_.logger;
  if (engine_) {
    auto sample = engine_->ContainerStats(Background(), container_id_, options_.max_body_bytes);
    if (!sample) {
      log.Trace("failed to get self container stats, err: %v", sample.error());
    } else if (sample->Body.size() > options_.max_body_bytes) {
      log.Trace("failed to read container stats response body, err: %v",
                Errorf("body exceeds %d bytes", options_.max_body_bytes));
    } else if (auto pct = SelfCPUPercentage(sample->Body); !pct) {
      log.Trace("%v", pct.error());
    } else {
      log.Trace("agent cpu measured as %v", *pct);
      percentage_.store(static_cast<int32_t>(*pct), std::memory_order_relaxed);
    }
  }
  std::lock_guard lock(tries_mu_);
  ++tries_;
  tries_cv_.notify_all();
}

bool SelfCPUTracker::WaitForMeasurements(int n, Duration timeout) const {
  std::unique_lock lock(tries_mu_);
  return tries_cv_.wait_for(lock, timeout, [&] { return tries_ >= n; });
}

SelfCPUTracker& ProcessSelfCPUTracker() {
  static SelfCPUTracker* tracker = [] {
    SelfCPUOptions options;
    options.logger = &runtime::GetDefaultLogger();
    options.engine = SharedEngine;
    options.self_container_id = [] { return platform::docker::GetSelfContainerID(); };
    return new SelfCPUTracker(std::move(options));
  }();
  return *tracker;
}

}  // namespace fq::stats
