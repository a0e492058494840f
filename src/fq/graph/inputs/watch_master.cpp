/*
 * Sends a node's source either to a watcher, which discovers its members over time, or straight to
 * the input node manager, and undoes the same on removal. Add and Remove both settle the node with
 * the manager first and then branch on the same test of the source type. mu_ guards the watcher
 * map and is held across Add, Remove and the manager's stop, so these do not interleave. Calls to
 * the health manager are made without mu_, because Health takes it.
 */
#include "fq/graph/inputs/watch_master.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/graph/adaptor/node_kinds.h"
#include "fq/model/source_tags.h"

namespace fq::graph::inputs {

// own is kept as a reference, so the register has to outlive this object. An empty watchers
// function falls back to NewWatcher, which keeps the call in Add valid.
DefaultWatchMaster::DefaultWatchMaster(InputsView runtime, const std::string& name,
                                       runtime::StopRegister& own,
                                       std::shared_ptr<InputNodeManager> manager,
                                       WatcherFactoryFn watchers)
    : name_(name),
      rt_(std::move(runtime)),
      sr_(own),
      manager_(std::move(manager)),
      watchers_(watchers ? std::move(watchers) : WatcherFactoryFn(NewWatcher)) {}

Result<void> DefaultWatchMaster::Add(const Context& ctx, graph::InputNode& node,
                                     model::SourceDef source) {
  std::lock_guard lock(mu_);
  // Adding after Stop reports success and does nothing. Stop sets the flag under the same lock, so
  // no node is registered once the manager has been stopped.
  if (stopped_) return {};
  if (auto registered = manager_->Register(ctx, node); !registered) {
    return Errorf("failed to register input node, err: %v", registered.error());
  }
  const std::string node_name = node.Name();
  if (adaptor::WatchedSourceTypes().Has(source.Type)) {
    if (source.Type != "Docker") {
      rt_.Logger().Trace("Name: %s, source type: %s, source: %s, node name: %s", name_, source.Type,
                         source.Name(), node_name);
    }
    auto watcher = watchers_(rt_, manager_, node_name, source);
    if (!watcher) {
      return Errorf("unable to get watcher for source definition: %+v, err: %v", source,
                    watcher.error());
    }
    sr_.AddBlocking(*watcher);
    (*watcher)->Start(ctx);
    watcher_map_[node_name] = *watcher;
    return {};
  }
  // A copy, so logicalSource reaches the manager with the attributes while source keeps the ones
  // it came with.
  AttributeMap attributes = source.Attributes;
  auto tags = model::MapToSourceTags(source.Type, &attributes);
  attributes["logicalSource"] = tags.ToHierarchyString(source.Type, source.ShortGroupName());
  if (auto added = manager_->AddSource(ctx, node_name, attributes, source); !added) {
    return Errorf("failed to add source, err: %v", added.error());
  }
  return {};
}

Result<void> DefaultWatchMaster::Remove(const Context& ctx, graph::InputNode& node,
                                        model::SourceDef source) {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  if (auto deregistered = manager_->Deregister(ctx, node); !deregistered) {
    return Errorf("failed to deregister input node, err: %v", deregistered.error());
  }
  const std::string node_name = node.Name();
  if (adaptor::WatchedSourceTypes().Has(source.Type)) {
    if (auto it = watcher_map_.find(node_name); it != watcher_map_.end()) {
      // The completion is a throwaway: Remove starts the stop but does not wait for the watcher's
      // task to end.
      it->second->Stop(runtime::StopCompletion());
      watcher_map_.erase(it);
    }
    return {};
  }
  if (auto removed = manager_->RemoveSource(ctx, node_name, source); !removed) {
    return Errorf("failed to remove source, err: %v", removed.error());
  }
  return {};
}

Result<void> DefaultWatchMaster::Start(const Context&) {
  // stopped_ is never reset, so a stopped watch master cannot be started again.
  if (stopped_) return Errorf("%s is stopped", name_);
  // Not under mu_: a health manager may ask for the report at once.
  if (!reporting_.exchange(true)) rt_.run.health_manager->Register(name_, shared_from_this());
  return {};
}

fq::Health DefaultWatchMaster::Health() {
  std::lock_guard lock(mu_);
  auto h = LifecycleHealth("watch_master", reporting_.load() && !stopped_.load());
  int64_t running = 0;
  // Counts running watchers, not map entries: with three entries, one of them stopped by the
  // register, the metric reads 2.
  for (const auto& [node, w] : watcher_map_) running += w->running() ? 1 : 0;
  h.Metrics["watchers"] = Value::Int64(running);
  return h;
}

Result<void> DefaultWatchMaster::Stop(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (stopped_) return {};
  // A failed manager stop returns with stopped_ still false, so Add and Remove stay open and Stop
  // can be called again.
  if (auto stopped = manager_->Stop(ctx); !stopped) {
    return Errorf("failed to stop input node manager, err: %v", stopped.error());
  }
  stopped_ = true;
  const bool reported = reporting_.exchange(false);
  lock.unlock();
  if (reported) rt_.run.health_manager->Deregister(name_);
  rt_.Logger().Debug("%s stopped", name_);
  return {};
}

std::shared_ptr<Watcher> DefaultWatchMaster::WatcherOf(const std::string& node_name) const {
  std::lock_guard lock(mu_);
  auto it = watcher_map_.find(node_name);
  return it == watcher_map_.end() ? nullptr : it->second;
}

std::shared_ptr<DefaultWatchMaster> NewDefaultWatchMaster(InputsView runtime, const std::string& name,
                                                          runtime::StopRegister& parent,
                                                          std::shared_ptr<InputNodeManager> manager,
                                                          WatcherFactoryFn watchers) {
  const std::string full = Sprintf("DefaultWatchMaster-%s", name);
  auto& sr = runtime::NewChildStopRegister(parent, full, kWatcherStopTimeout, runtime.Logger());
  auto wm = std::make_shared<DefaultWatchMaster>(runtime, full, sr, std::move(manager),
                                                 std::move(watchers));
  // Filed before any watcher can be. The register stops its newest entries first, so the manager
  // goes down after the watchers that feed it.
  sr.Add(std::static_pointer_cast<runtime::Stopper>(wm));
  runtime.Logger().Debug("Initialized %s", full);
  return wm;
}

std::shared_ptr<DefaultWatchMaster> NewWatchMaster(
    InputsView runtime, runtime::StopRegister& parent,
    std::shared_ptr<ingest::cursor::Provider> cursors) {
  auto manager = NewDefaultInputNodeManager(runtime, "fq", std::move(cursors));
  return NewDefaultWatchMaster(std::move(runtime), "fq", parent, std::move(manager));
}

}  // namespace fq::graph::inputs
