// The watch master: where the graph's input nodes register their sources. A source whose type
// names a family of sources that come and go ("File", "K8s", "Docker", "ECS") gets a watcher;
// any other is one source, handed to the input node manager at once.
//
// Stopping: the watch master's own stop register (a child of the run's, so it stops before the
// run's other components) stops the watchers newest first, waiting up to 1 s for each, and then
// the watch master, which stops the input node manager and with it every tailer.
//
//   auto wm = inputs::NewWatchMaster(inputs::InputsView::From(services, fq_pusher), stop_register,
//                                    cursors);
//   flow_inputs.watch_master = wm;
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/component.h"
#include "fq/graph/inputs/input_node_manager.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/inputs/watcher.h"
#include "fq/graph/types.h"
#include "fq/model/health.h"
#include "fq/runtime/stop_register.h"

namespace fq::graph::inputs {

inline constexpr Duration kWatcherStopTimeout = std::chrono::seconds(1);

// Makes the watcher of a watched source (NewWatcher by default).
using WatcherFactoryFn = std::function<Result<std::shared_ptr<Watcher>>(
    const InputsView&, std::shared_ptr<InputNodeManager>, const std::string& node_name,
    const model::SourceDef&)>;

// Takes sources from construction on; Start only files its health report ("watch_master": the
// watchers and sources it runs) with the health manager, and Stop withdraws it.
class DefaultWatchMaster final : public graph::WatchMaster,
                                 public runtime::Stopper,
                                 public model::Reporter,
                                 public std::enable_shared_from_this<DefaultWatchMaster> {
 public:
  // Use NewDefaultWatchMaster.
  DefaultWatchMaster(InputsView runtime, const std::string& name, runtime::StopRegister& own,
                     std::shared_ptr<InputNodeManager> manager, WatcherFactoryFn watchers);

  Result<void> Add(const Context& ctx, graph::InputNode& node, model::SourceDef source) override;
  // "DefaultWatchMaster-<name>"
  std::string Name() const override { return name_; }
  Result<void> Remove(const Context& ctx, graph::InputNode& node, model::SourceDef source) override;
  Result<void> Start(const Context& ctx) override;
  // Stops the input node manager; the watchers are stopped by the watch master's register.
  Result<void> Stop(const Context& ctx) override;
  fq::Health Health() override;
  bool Stopped() const { return stopped_.load(); }

  // The register that holds the watchers and the watch master.
  runtime::StopRegister& stop_register() { return sr_; }
  std::shared_ptr<InputNodeManager> input_node_manager() const { return manager_; }
  std::shared_ptr<Watcher> WatcherOf(const std::string& node_name) const;

 private:
  mutable std::mutex mu_;
  std::string name_;
  InputsView rt_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> reporting_{false};
  runtime::StopRegister& sr_;
  std::shared_ptr<InputNodeManager> manager_;
  WatcherFactoryFn watchers_;
  std::map<std::string, std::shared_ptr<Watcher>> watcher_map_;
};

// Makes the child register "DefaultWatchMaster-<name>" under `parent` and files the watch master
// in it. `watchers` absent: NewWatcher.
std::shared_ptr<DefaultWatchMaster> NewDefaultWatchMaster(InputsView runtime, const std::string& name,
                                                          runtime::StopRegister& parent,
                                                          std::shared_ptr<InputNodeManager> manager,
                                                          WatcherFactoryFn watchers = nullptr);

// The run's watch master and input node manager, both named "fq": what the execution flow's
// FlowInputs.watch_master takes. `cursors` may be absent.
std::shared_ptr<DefaultWatchMaster> NewWatchMaster(
    InputsView runtime, runtime::StopRegister& parent,
    std::shared_ptr<ingest::cursor::Provider> cursors);

}  // namespace fq::graph::inputs
