// The statistics beater of the workflow generation: one beat task that runs the collectors of
// every activated statistics type, each of whose gauges is registered in the registry of every
// workflow that activated the type and in the process-wide default registry.
//
//   auto beater = stats::NewBeater(registries, tag, {.env = {.logger = &logger}});
//   (*beater)->Activate(model::StatBeatType::kSystem, "wf", std::chrono::seconds(30));
//   (*beater)->ActivateProcesses("wf", groups, std::nullopt);
//   (*beater)->Start(ctx);         // the first beat runs at once
//   ...
//   (*beater)->Stop(deadline);     // collectors stopped, the workflows' registries removed
//
// Activate is called before Start, from one task; the smallest interval given wins.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/metrics/registry.h"
#include "fq/model/contracts.h"
#include "fq/model/records.h"
#include "fq/stats/collectors.h"

namespace fq::stats {

struct BeaterOptions {
  CollectorEnv env;
  // The agent mode ("standalone", "processor", "aggregator" or "archiver" are served).
  std::string agent_mode = "standalone";
  // The container engine of the container type, asked once at its first activation; the
  // process-wide engine client when absent.
  std::function<Result<std::shared_ptr<ContainerEngine>>()> container_engine;
  // The cluster client of the Kubernetes type, asked once at its first activation; the pod's
  // in-cluster client when absent. Its metrics API is probed before it is used.
  std::function<Result<std::shared_ptr<platform::kubernetes::Client>>()> kubernetes;
  // Added to the Kubernetes gauges' tags.
  std::map<std::string, std::string> custom_attributes;
};

class Beater final : public model::StatBeater {
 public:
  Beater(metrics::RegistryManager& registries, std::string tag, BeaterOptions options);
  ~Beater() override;

  std::string Name() const { return "DefaultStatBeater"; }
  // A process type activated this way collects nothing: use ActivateProcesses.
  void Activate(model::StatBeatType type, std::string_view workflow,
                std::optional<Duration> interval) override;
  // The process type with the workflow's groups; a group whose pattern does not compile is
  // skipped with a warning.
  void ActivateProcesses(std::string_view workflow, const std::vector<model::ProcessGroup>& groups,
                         std::optional<Duration> interval);
  Result<void> Start(const Context& ctx);
  // Always succeeds; a beat in progress finishes first.
  Result<void> Stop(const Context& deadline);

  // The beat interval (60 s until an activation sets one).
  Duration beat_interval() const;
  // Waits (real time, at most `timeout`) until `n` beats have ended.
  bool WaitForBeats(int n, Duration timeout = std::chrono::seconds(30)) const;

 private:
  struct Spec {
    std::map<std::string, std::vector<ProcessFilter>> workflows;
    std::vector<std::string> names;
  };
  void Record(model::StatBeatType type, std::string_view workflow, std::optional<Duration> interval,
              std::vector<ProcessFilter> filters);
  Registries RegistriesOf(const Spec& spec);
  void Beat();
  std::shared_ptr<platform::kubernetes::Client> KubernetesClient();

  metrics::RegistryManager& registries_;
  std::string tag_;
  BeaterOptions options_;
  std::map<model::StatBeatType, Spec> active_;
  std::optional<Duration> beat_interval_;
  std::unique_ptr<AgentStats> agent_;
  std::unique_ptr<ProcessStats> process_;
  std::unique_ptr<SystemStats> system_;
  std::unique_ptr<DockerStats> docker_;
  std::unique_ptr<KubernetesStats> kubernetes_;

  Context ctx_;
  CancelFunc cancel_;
  Task task_;
  bool started_ = false;
  bool stopped_ = false;

  mutable std::mutex beats_mu_;
  mutable std::condition_variable beats_cv_;
  int beats_ = 0;
};

// Fails with "agent mode: %q is not supported by beater factory" for other modes.
Result<std::unique_ptr<Beater>> NewBeater(metrics::RegistryManager& registries, std::string tag,
                                          BeaterOptions options);

}  // namespace fq::stats
