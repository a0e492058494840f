/*
 * Collects statistics periodically and hands them to the metric registries of the workflows that
 * asked for them. Activations come first: each one records the workflow under its type and builds
 * that type's collector if there is none yet. Start then fixes the interval and launches one task
 * that calls Beat, and Stop ends that task before it touches the collectors. The activation
 * records and collectors have no lock; they rely on this order, and only the beat counter has a
 * mutex.
 */
#include "fq/stats/beater.h"

#include <unistd.h>

#include <utility>

#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/stats/docker_engine.h"

namespace fq::stats {

Result<std::unique_ptr<Beater>> NewBeater(metrics::RegistryManager& registries, std::string tag,
                                          BeaterOptions options) {
  const std::string& mode = options.agent_mode;
  // The comparison is exact, so a mode in other letter case or an empty one gives an error.
  if (mode != "archiver" && mode != "processor" && mode != "aggregator" && mode != "standalone") {
    return Errorf("agent mode: %q is not supported by beater factory", mode);
  }
  return std::make_unique<Beater>(registries, std::move(tag), std::move(options));
}

Beater::Beater(metrics::RegistryManager& registries, std::string tag, BeaterOptions options)
    : registries_(registries), tag_(std::move(tag)), options_(std::move(options)) {}

// Joins the task if it still runs, as it uses this object. After an explicit Stop, or without a
// Start, this does nothing.
Beater::~Beater() { (void)Stop(Background()); }

// The default applies only when no activation gave an interval.
Duration Beater::beat_interval() const {
  return beat_interval_.value_or(kDefaultCollectionInterval);
}

void Beater::Activate(model::StatBeatType type, std::string_view workflow,
                      std::optional<Duration> interval) {
  // Passes no filters, so a process activation made this way collects nothing for its workflow;
  // ActivateProcesses supplies them.
  Record(type, workflow, interval, {});
}

void Beater::ActivateProcesses(std::string_view workflow,
                               const std::vector<model::ProcessGroup>& groups,
                               std::optional<Duration> interval) {
  auto& log = *options_.env.logger;
  log.Debug("DefaultBeater activating process groups: %v", groups.size());
  Record(model::StatBeatType::kProcesses, workflow, interval, ProcessGroupsToFilter(log, groups));
}

void Beater::Record(model::StatBeatType type, std::string_view workflow,
                    std::optional<Duration> interval, std::vector<ProcessFilter> filters) {
  auto& log = *options_.env.logger;
  // Once started, the task reads `active_` and the collectors without a lock, so they must not
  // change any more.
  if (started_) {
    log.Warn("DefaultBeater: activation of type %v for workflow %q after start is ignored",
             static_cast<int>(type), workflow);
    return;
  }
  auto [it, added] = active_.try_emplace(type);
  if (added) {
    log.Debug("DefaultBeater activated type: %v for workflow: %q with params: %v",
              static_cast<int>(type), workflow,
              interval ? FormatDuration(*interval) : std::string("<nil>"));
  }
  // Replaced before the comparison below, where zero or a negative value would otherwise win as
  // the shortest interval.
  if (interval && *interval <= Duration::zero()) {
    log.Warn("DefaultBeater: interval %v of workflow %q is not positive, using %v", *interval,
             workflow, kDefaultCollectionInterval);
    interval = kDefaultCollectionInterval;
  }
  // All types share one beat, and the shortest interval asked for wins: after 60s and then 10s it
  // is 10s, and a later 30s changes nothing.
  if (interval && (!beat_interval_ || *interval < *beat_interval_)) {
    log.Debug("DefaultBeater setting interval: %v", *interval);
    beat_interval_ = *interval;
  }
  Spec& spec = it->second;
  // Activating the same workflow again for this type replaces its filters instead of adding to
  // them.
  spec.workflows[std::string(workflow)] = std::move(filters);
  spec.names.emplace_back(workflow);
  (void)registries_.GetOrCreate(workflow);

  const Duration i = beat_interval();
  CollectorEnv env = options_.env;
  // A collector is built by the first activation of its type; further workflows only join the
  // record and are served by the same collector.
  switch (type) {
    case model::StatBeatType::kAgent:
      if (!agent_) {
        const bool gc = env.Var("FQ_AGENT_STATS_COLLECT_GC_INFO") == "1";
        agent_ = std::make_unique<AgentStats>(env, tag_, gc, static_cast<int32_t>(getpid()), i);
      }
      break;
    case model::StatBeatType::kProcesses:
      if (!process_) process_ = std::make_unique<ProcessStats>(env, tag_, i);
      break;
    case model::StatBeatType::kSystem:
      if (!system_) system_ = std::make_unique<SystemStats>(env, tag_, i);
      break;
    case model::StatBeatType::kContainers:
      if (!docker_) {
        std::shared_ptr<ContainerEngine> engine;
        auto made = options_.container_engine ? options_.container_engine() : SharedEngine();
        if (made) {
          engine = std::move(*made);
        } else {
          log.Error("Failed to initialize docker client");
        }
        // Built even when no engine could be made, then with a null one, so later activations do
        // not try again.
        docker_ = std::make_unique<DockerStats>(env, tag_, std::move(engine));
      }
      break;
    case model::StatBeatType::kK8s:
      if (!kubernetes_) {
        kubernetes_ = std::make_unique<KubernetesStats>(env, tag_, KubernetesClient(),
                                                        options_.custom_attributes);
      }
      break;
  }
}

// Returns null, after logging why, when there is no client or the metrics API does not answer. The
// probe runs during activation, so the problem shows up then and not at the first beat.
std::shared_ptr<platform::kubernetes::Client> Beater::KubernetesClient() {
  auto& log = *options_.env.logger;
  Result<std::shared_ptr<platform::kubernetes::Client>> client =
      options_.kubernetes ? options_.kubernetes() : platform::kubernetes::NewInClusterClient();
  if (!client) {
    log.Error("Failed to get in-cluster config, err: %v", client.error());
    return nullptr;
  }
  if (auto probe = (*client)->Request(Background(), "GET", "/apis/metrics.k8s.io/v1beta1");
      !probe) {
    log.Error("K8s metric collection is disabled because metrics api not accessible, err: %v",
              probe.error());
    return nullptr;
  }
  return *client;
}

// The default registry is added to the workflows' own, so whatever is collected for them is
// reported there as well.
Registries Beater::RegistriesOf(const Spec& spec) {
  Registries out = registries_.GetAll(spec.names).registries();
  out.push_back(metrics::DefaultRegistry());
  return out;
}

// The caller's context is ignored: beats run under a context of their own that Stop cancels, so
// the end of the start-up context does not end them. A call after Stop returns success without
// starting again, since `started_` stays set.
Result<void> Beater::Start(const Context&) {
  if (started_) return Ok();
  started_ = true;
  auto [ctx, cancel] = WithCancel(Background());
  // Must be set before the task is launched, because the first Beat reads it at once.
  ctx_ = ctx;
  cancel_ = cancel;
  const Duration interval = beat_interval();
  auto ticker = options_.env.clock->NewTicker(interval);
  std::shared_ptr<Ticker> t(ticker ? std::move(*ticker) : nullptr);
  // The first beat comes immediately, not after one interval. Without a ticker it is also the
  // last, and the task ends.
  task_ = StartNamedTask(Name(), [this, t] {
    Beat();
    if (t) RunEvery(ctx_, *t, [this] { Beat(); });
  });
  return Ok();
}

// Runs each active collector in turn on the task's thread. A docker or kubernetes failure is
// logged and the rest still run, so the beat counts all the same.
void Beater::Beat() {
  auto& log = *options_.env.logger;
  if (auto it = active_.find(model::StatBeatType::kContainers); it != active_.end() && docker_) {
    if (auto got = docker_->Collect(ctx_, RegistriesOf(it->second)); !got) {
      log.Error("Failed to collect docker stats: %v", got.error());
    }
  }
  if (auto it = active_.find(model::StatBeatType::kK8s); it != active_.end() && kubernetes_) {
    if (auto got = kubernetes_->Collect(ctx_, RegistriesOf(it->second)); !got) {
      log.Error("Failed to collect kubernetes stats, err: %v", got.error());
    }
  }
  if (auto it = active_.find(model::StatBeatType::kSystem); it != active_.end() && system_) {
    system_->Collect(RegistriesOf(it->second));
  }
  if (auto it = active_.find(model::StatBeatType::kAgent); it != active_.end() && agent_) {
    agent_->Collect(RegistriesOf(it->second));
  }
  if (auto it = active_.find(model::StatBeatType::kProcesses); it != active_.end() && process_) {
    for (const auto& [workflow, filters] : it->second.workflows) {
      const Registries list = RegistriesOf(it->second);
      for (const auto& f : filters) process_->Collect(list, f);
    }
  }
  std::lock_guard lock(beats_mu_);
  ++beats_;
  beats_cv_.notify_all();
}

// Counts beats since construction, not since the call: with two beats done, asking for 2 returns
// true at once. False means that the timeout passed first.
bool Beater::WaitForBeats(int n, Duration timeout) const {
  std::unique_lock lock(beats_mu_);
  return beats_cv_.wait_for(lock, timeout, [&] { return beats_ >= n; });
}

Result<void> Beater::Stop(const Context& deadline) {
  // Makes repeated calls harmless, among them the one from the destructor.
  if (!started_ || stopped_) return {};
  stopped_ = true;
  // Cancelling ends the periodic loop, and the join waits for a beat in progress. Only then can
  // the collectors be stopped without a beat still using them.
  if (cancel_) cancel_();
  task_.Join();
  auto remove = [&](model::StatBeatType type) {
    auto it = active_.find(type);
    if (it == active_.end()) return;
    for (const auto& [workflow, filters] : it->second.workflows)
      registries_.Remove(deadline, workflow);
  };
  for (auto type :
       {model::StatBeatType::kSystem, model::StatBeatType::kAgent, model::StatBeatType::kContainers,
        model::StatBeatType::kProcesses, model::StatBeatType::kK8s}) {
    auto it = active_.find(type);
    if (it == active_.end()) continue;
    switch (type) {
      case model::StatBeatType::kSystem:
        if (system_) system_->Stop();
        break;
      case model::StatBeatType::kAgent:
        if (agent_) agent_->Stop();
        break;
      case model::StatBeatType::kContainers:
        if (docker_) docker_->Stop();
        break;
      case model::StatBeatType::kProcesses:
        if (process_) process_->Stop();
        break;
      case model::StatBeatType::kK8s:
        if (kubernetes_) kubernetes_->Stop(RegistriesOf(it->second));
        break;
    }
    // Comes after the collector's own Stop, which for kubernetes still needs the workflows'
    // registries.
    remove(type);
  }
  return {};
}

}  // namespace fq::stats
