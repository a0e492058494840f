// The pod counter: discovery strategies register, under their own key, the pods whose logs they
// collect; at every report interval the counter merges the registrations into the number of
// distinct pods per namespace and root controller and hands them to its counting strategy.
//
//   auto counter = NewPodCounter({.tag = tag, .config_id = id,
//                                 .strategy = NewDefaultPodCounterStrategy(pusher),
//                                 .intervals = ric, .logger = logger});
//   counter->RegisterPodInfo("K8s-strategy-incl:-excl:", pods);
//   counter->Start(ctx);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/model/contracts.h"
#include "fq/model/pods.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::discovery::kubernetes {

// Namespace -> root controller -> the names of its pods.
using PodCountStats =
    std::map<std::string, std::map<model::ControllerInfo, std::set<std::string>>>;

inline constexpr std::string_view kPodCountMetric = "pod_count.value";

class PodCounterStrategy {
 public:
  virtual ~PodCounterStrategy() = default;
  virtual Result<void> Report(const PodCountStats& stats) = 0;
};

// Sends one batch per report to the backend pusher: a group "pod_count.value" of source type
// "K8s" with one observation per namespace and controller (none when nothing is registered).
class DefaultPodCounterStrategy final : public PodCounterStrategy {
 public:
  DefaultPodCounterStrategy(std::shared_ptr<model::StoppablePusher> pusher, Clock& clock)
      : pusher_(std::move(pusher)), clock_(clock) {}
  Result<void> Report(const PodCountStats& stats) override;

 private:
  std::shared_ptr<model::StoppablePusher> pusher_;
  Clock& clock_;
};

struct PodCounterOptions {
  std::string tag;
  std::string config_id;
  std::shared_ptr<PodCounterStrategy> strategy;
  // The report interval: the initial one at construction, the current one at every tick.
  std::shared_ptr<model::MetricReportIntervalConfigurator> intervals;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();
};

class PodCounter final : public model::PodCounter {
 public:
  explicit PodCounter(PodCounterOptions options);
  ~PodCounter() override;

  // "PodCounter-<configuration ID>"
  std::string Name() const override { return name_; }
  // Replaces the registration under `key`.
  void RegisterPodInfo(std::string_view key, const std::set<model::PodInfo>& pods) override;
  // Starts the report task unless it runs; the first report comes one interval later.
  Result<void> Start(const Context& ctx) override;
  // Ends the report task (after a report in progress) and waits for it.
  Result<void> Stop(const Context& deadline) override;
  void UnRegister(std::string_view key) override;

  // The merged registrations.
  PodCountStats Stats() const;

 private:
  void Run(const Context& stop);

  const std::string name_;
  PodCounterOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<model::PodInfo>, std::less<>> pods_;
  std::atomic<bool> running_ = false;
  std::mutex task_mu_;
  CancelFunc cancel_;
  Task task_;
  Duration interval_;
};

std::shared_ptr<PodCounter> NewPodCounter(PodCounterOptions options);

}  // namespace fq::ingest::discovery::kubernetes
