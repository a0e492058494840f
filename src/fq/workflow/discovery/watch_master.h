// Where the workflow assembly hands over each workflow's sources. The default master converts a
// workflow into one pipeline definition per source; a discoverable source ("File", "K8s",
// "Docker", "ECS") gets a (shared) watcher that announces the concrete sources over time, any
// other source is announced at once with one "Add" on the workflow's queue.
//
//   auto master = discovery::GetWatchMaster(slot, params);
//   (*master)->Add(workflow);      // once per workflow of the run
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/config/v2/filters.h"
#include "fq/config/v2/inputs.h"
#include "fq/config/v2/rules.h"
#include "fq/config/v2/workflows.h"
#include "fq/model/event.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/adaptor/adaptor.h"
#include "fq/workflow/discovery/watcher.h"

namespace fq::workflow::discovery {

inline constexpr Duration kWatcherStopTimeout = std::chrono::milliseconds(500);

// What the configuration says of one workflow: the workflow (named by its key), the processors
// section, its input groups, the filters and the workflow conditions.
struct WorkflowDocument {
  config::v2::WorkflowConfig workflow;
  config::v2::Rule rules;
  std::vector<config::v2::Inputs> inputs;
  std::vector<config::v2::Filter> filters;
  std::vector<config::v2::WorkflowCondition> conditions;
};

// One workflow as the assembly hands it over, already converted: its name, its queue at the
// pipeline manager and its definitions, one per source. The aggregator's master makes its own
// definitions from the document.
struct WorkflowSources {
  std::string workflow;
  std::shared_ptr<PipelineQueue> output;
  std::vector<model::PipelineDef> defs;
  std::shared_ptr<const WorkflowDocument> document;
};

class WatchMaster : public runtime::Stopper {
 public:
  virtual Result<void> Add(const WorkflowSources& workflow) = 0;
  virtual bool Stopped() const = 0;
};

class DefaultWatchMaster final : public WatchMaster,
                                 public std::enable_shared_from_this<DefaultWatchMaster> {
 public:
  // Use NewDefaultWatchMaster.
  DefaultWatchMaster(WatcherRuntime rt, WatcherCache& cache, runtime::StopRegister& register_);

  std::string Name() const override { return "DefaultWatchMaster"; }
  // "unable to get watcher for sourceDef %+v, err: %v" when a discoverable source has no watcher;
  // the definitions before it are handled, the static ones of the workflow are not announced.
  Result<void> Add(const WorkflowSources& workflow) override;
  Result<void> Stop(const Context& ctx) override;
  bool Stopped() const override { return stopped_.load(); }

 private:
  WatcherRuntime rt_;
  WatcherCache& cache_;
  runtime::StopRegister& sr_;
  std::atomic<bool> stopped_{false};
};

// Its own stop register ("DefaultWatchMaster-Stopper", 500 ms per watcher) is a child of the run's.
std::shared_ptr<DefaultWatchMaster> NewDefaultWatchMaster(const WatcherRuntime& rt,
                                                          WatcherCache& cache,
                                                          runtime::StopRegister& run_register);

// The process's current master: kept while it is not stopped, otherwise replaced by a new one
// of the run's agent mode. An aggregator's master comes from `aggregator_master` when set,
// else it is the aggregator watch master over `events` and `adaptor`.
struct WatchMasterParams {
  WatcherRuntime rt;
  WatcherCache* cache = nullptr;  // the process's when absent
  runtime::StopRegister* run_register = nullptr;
  std::function<Result<std::shared_ptr<WatchMaster>>()> aggregator_master;
  // For the aggregator watch master.
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<const adaptor::View> adaptor;
  bool granular_incoming_metrics = false;
};
class WatchMasterSlot {
 public:
  Result<std::shared_ptr<WatchMaster>> Get(const WatchMasterParams& params);
  // Lets go of the current master once it is stopped. A run calls it when it has stopped: the
  // master holds what that run gave it, which must go with the run and not with the next run's
  // Get.
  void ReleaseStopped();
  static WatchMasterSlot& Shared();

 private:
  std::mutex mu_;
  std::shared_ptr<WatchMaster> current_;
};
inline Result<std::shared_ptr<WatchMaster>> GetWatchMaster(const WatchMasterParams& params) {
  return WatchMasterSlot::Shared().Get(params);
}

}  // namespace fq::workflow::discovery
