/*
 * Counts the pods that registered sources report and sends the counts at a regular interval.
 * Sources replace or remove their own set under a key, while a background task started by Start
 * merges the sets in Stats and hands them to the report strategy on each tick. One mutex guards
 * the sets and another the task, and Stop waits for the task to end.
 */
#include "fq/ingest/discovery/kubernetes/pod_counter.h"

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::discovery::kubernetes {

// Makes one observation per namespace and controller pair, its value being the number of distinct
// pod names. With no pods registered the group is still pushed, without observations.
Result<void> DefaultPodCounterStrategy::Report(const PodCountStats& stats) {
  auto group = std::make_shared<model::ObservationGroup>();
  group->Attributes = std::make_shared<model::ObservationAttributes>();
  group->Attributes->Name = std::string(kPodCountMetric);
  group->Attributes->SourceType = "K8s";
  for (const auto& [ns, controllers] : stats) {
    for (const auto& [controller, pods] : controllers) {
      auto o = std::make_shared<model::Observation>();
      o->Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
      o->Tags = {{"sourceType", "K8s"},
                 {"namespace_name", ns},
                 {"controllerLogicalName", controller.LogicalName},
                 {"controllerKind", controller.Kind}};
      o->FloatValue = static_cast<double>(pods.size());
      group->Observations.push_back(std::move(o));
    }
  }
  model::Observations batch;
  batch.Groups.push_back(std::move(group));
  return pusher_->BatchPush(batch);
}

// `name_` must be declared before `options_` in the class: members are initialised in declaration
// order, and `options` is moved from by the second.
PodCounter::PodCounter(PodCounterOptions options)
    : name_(Sprintf("PodCounter-%s", options.config_id)), options_(std::move(options)) {
  if (!options_.logger) options_.logger = runtime::NewDefaultLogger();
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  interval_ = options_.intervals->InitialReportInterval();
}

// The task uses this object, so it has to be joined before the members go away.
PodCounter::~PodCounter() { (void)Stop(Background()); }

std::shared_ptr<PodCounter> NewPodCounter(PodCounterOptions options) {
  return std::make_shared<PodCounter>(std::move(options));
}

// Replaces the key's whole set, so a caller passes all its current pods, not just the new ones.
void PodCounter::RegisterPodInfo(std::string_view key, const std::set<model::PodInfo>& pods) {
  std::lock_guard lock(mu_);
  if (auto it = pods_.find(key); it != pods_.end()) {
    it->second = pods;
  } else {
    pods_.emplace(std::string(key), pods);
  }
}

void PodCounter::UnRegister(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = pods_.find(key); it != pods_.end()) pods_.erase(it);
}

// Sets merge by name, so a pod seen by two sources counts once: {web-1, web-2} and {web-2, web-3}
// under one namespace and controller give 3. The result is a copy, so the push runs without the
// lock.
PodCountStats PodCounter::Stats() const {
  PodCountStats out;
  std::lock_guard lock(mu_);
  for (const auto& [key, pods] : pods_) {
    for (const auto& p : pods) out[p.Namespace][p.Controller].insert(p.Name);
  }
  return out;
}

// A second call while running does nothing. The caller's context is not used: the task runs until
// Stop cancels it.
Result<void> PodCounter::Start(const Context&) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  std::lock_guard lock(task_mu_);
  options_.logger->Debug("%s started", name_);
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  task_ = runtime::StartTask(*options_.logger, name_, [this, ctx = ctx] { Run(ctx); });
  return Ok();
}

Result<void> PodCounter::Stop(const Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  std::lock_guard lock(task_mu_);
  // Cancel comes before the join, which would otherwise wait forever. Run does not take
  // `task_mu_`, so holding it while joining cannot deadlock.
  cancel_();
  if (task_.joinable()) task_.Join();
  options_.logger->Debug("%s stopped", name_);
  return Ok();
}

void PodCounter::Run(const Context& stop) {
  // A period that is not positive would tick without pause: the last good one stays.
  auto ticker = options_.clock->NewTicker(interval_);
  if (!ticker) {
    options_.logger->Error("%s cannot report every %s: %v", name_, interval_, ticker.error());
    return;
  }
  Ticker& t = **ticker;
  RunEvery(stop, t, [this, &t] {
    // The setting is read again on each tick, so a change from 60 to 30 seconds takes effect only
    // after the tick that notices it.
    Duration now = options_.intervals->ReportInterval();
    if (now != interval_ && now > Duration::zero()) {
      interval_ = now;
      (void)t.Reset(interval_);
    }
    // A failed push is only logged. Each report holds full current counts, so the next tick needs
    // nothing from the lost one.
    if (auto sent = options_.strategy->Report(Stats()); !sent) {
      options_.logger->Error("Failed to send %s to internal FQ pusher, err: %v", kPodCountMetric,
                             sent.error());
    }
  });
}

}  // namespace fq::ingest::discovery::kubernetes
