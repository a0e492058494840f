/*
 * Pairs registered input nodes with the tailers that feed them. A node has to be registered before
 * a source can be added under its name; the factory then builds a tailer on the stored node
 * handle, and the tailer is recorded only once its start has succeeded. Removing a source and the
 * final stop work from the tailer map alone, so they need no registered node. The stopped flag is
 * set after the last tailer has stopped, and from then on registering, deregistering, adding and
 * removing return an error.
 */
#include "fq/graph/inputs/input_node_manager.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/graph/inputs/factory.h"
#include "fq/model/event.h"

namespace fq::graph::inputs {

std::shared_ptr<graph::InputNode> HandleOf(graph::InputNode& node) {
  if (auto owned = node.SharedInputNode()) return owned;
  // The aliasing constructor with an empty owner gives a non-null pointer with a use count of 0.
  // It neither deletes the node nor prolongs its life, so the node must outlive every copy,
  // including the one in nodes_ and those passed to tailers.
  return std::shared_ptr<graph::InputNode>(std::shared_ptr<void>(), &node);
}

// An empty factory is replaced by NewTailer here, so AddSource calls factory_ without a check.
DefaultInputNodeManager::DefaultInputNodeManager(InputsView runtime, const std::string& name,
                                                 std::shared_ptr<ingest::cursor::Provider> cursors,
                                                 TailerFactoryFn factory)
    : rt_(std::move(runtime)),
      name_(Sprintf("DefaultInputNodeManager-%s", name)),
      cursors_(std::move(cursors)),
      factory_(factory ? std::move(factory) : TailerFactoryFn(NewTailer)) {}

Result<void> DefaultInputNodeManager::Register(const Context&, graph::InputNode& node) {
  std::lock_guard lock(mu_);
  if (stopped_) return Errorf("input node manager: %s is stopped", name_);
  const std::string n = node.Name();
  // The first registration wins: a second node of the same name is reported as success but not
  // stored, so later sources still attach to the first.
  if (nodes_.contains(n)) {
    rt_.Logger().Trace("Input node with name: %s is already registered", n);
    return {};
  }
  nodes_[n] = HandleOf(node);
  return {};
}

// Drops the name from nodes_ only. Tailers already running for the node stay in tailers_ until
// RemoveSource or Stop, and an unknown name also succeeds.
Result<void> DefaultInputNodeManager::Deregister(const Context&, graph::InputNode& node) {
  std::lock_guard lock(mu_);
  if (stopped_) return Errorf("input node manager %s is stopped", name_);
  nodes_.erase(node.Name());
  return {};
}

Result<void> DefaultInputNodeManager::AddSource(const Context& ctx, const std::string& node_name,
                                                const AttributeMap& attributes,
                                                model::SourceDef source) {
  std::lock_guard lock(mu_);
  if (stopped_) return Errorf("input node manager: %s is stopped", name_);
  const std::string source_name = source.Name();
  // Source names are unique within one node only; two nodes may each have a source of the same
  // name.
  if (auto it = tailers_.find(node_name);
      it != tailers_.end() && it->second.contains(source_name)) {
    return Errorf("already have a tailer with source: %s", source_name);
  }
  auto node = nodes_.find(node_name);
  if (node == nodes_.end()) {
    return Errorf("failed to find a pre-registered input node with name: %s", node_name);
  }
  auto& log = rt_.Logger();
  log.Debug("Found no tailer for node: %s with source name: %s so will create a new tailer",
            node_name, source_name);
  auto tailer = factory_(rt_, node->second, attributes, cursors_, {}, source);
  if (!tailer) {
    return Errorf("failed to create tailer for source: %s, err: %v", source_name, tailer.error());
  }
  log.Debug("Created tailer for node: %s with name: %s", node_name, source_name);
  auto& inner = tailers_[node_name];
  if (auto started = (*tailer)->Start(ctx); !started) {
    return Errorf("failed to start tailer for source: %s, err: %v", source_name, started.error());
  }
  // Stored after the start, so a tailer that failed to start is dropped and its source name can be
  // tried again.
  inner[source_name] = *tailer;
  // mu_ is still held and is not recursive, so a handler run inside Emit must not call back into
  // the manager.
  rt_.run.event_manager->Emit(model::EventData{
      .Type = std::string(model::kSourceAddedEvent),
      .Scope = node_name,
      .Payload = model::SourceAddedPayload{.SourceDef = source, .Attributes = attributes}});
  log.Debug("Emitted source added event for node: %s with name: %s", node_name, source_name);
  return {};
}

Result<void> DefaultInputNodeManager::RemoveSource(const Context& ctx, const std::string& node_name,
                                                   model::SourceDef source) {
  std::lock_guard lock(mu_);
  if (stopped_) return Errorf("input node manager: %s is stopped", name_);
  const std::string source_name = source.Name();
  auto node = tailers_.find(node_name);
  if (node == tailers_.end()) return Errorf("not have any tailer with source: %s", source_name);
  auto it = node->second.find(source_name);
  if (it == node->second.end()) {
    return Errorf("failed to remove source as we do not have tailer with source: %s", source_name);
  }
  auto& log = rt_.Logger();
  log.Debug("Found a tailer for node: %s with name: %s. Stopping and removing it", node_name,
            source_name);
  // A failed stop returns before the erase, which keeps the tailer listed so that the removal can
  // be repeated.
  if (auto stopped = it->second->Stop(ctx); !stopped) {
    return Errorf("failed to stop source: %s, err: %v", source_name, stopped.error());
  }
  node->second.erase(it);
  if (node->second.empty()) tailers_.erase(node);
  log.Debug("Deleted tailer for node: %s with name: %s", node_name, source_name);
  rt_.run.event_manager->Emit(model::EventData{.Type = std::string(model::kSourceRemovedEvent),
                                               .Scope = node_name,
                                               .Payload = std::move(source)});
  log.Debug("Emitted source removed event for node: %s with name: %s", node_name, source_name);
  return {};
}

Result<void> DefaultInputNodeManager::Stop(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  auto& log = rt_.Logger();
  log.Debug("Stopping %s", name_);
  multierr::Error errs;
  decltype(tailers_) failed;
  for (auto& [node_name, sources] : tailers_) {
    for (auto& [source_name, tailer] : sources) {
      if (auto stopped = tailer->Stop(ctx); !stopped) {
        errs.Append(
            Errorf("failed to stop tailer for source: %s, err: %v", source_name, stopped.error()));
        failed[node_name][source_name] = tailer;
      }
    }
  }
  if (!failed.empty()) {
    // Only the failed tailers are kept and stopped_ stays false. If one of three fails, the next
    // Stop calls just that one.
    tailers_ = std::move(failed);
    return std::unexpected(*errs.ErrorOrNil());
  }
  nodes_.clear();
  tailers_.clear();
  stopped_ = true;
  log.Debug("Stopped %s", name_);
  return {};
}

std::map<std::string, std::vector<std::string>> DefaultInputNodeManager::Sources() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [node, sources] : tailers_) {
    // A node's key is made by its first push, so a node without sources does not appear.
    for (const auto& [name, t] : sources) out[node].push_back(name);
  }
  return out;
}

std::shared_ptr<DefaultInputNodeManager> NewDefaultInputNodeManager(
    InputsView runtime, const std::string& name, std::shared_ptr<ingest::cursor::Provider> cursors,
    TailerFactoryFn factory) {
  return std::make_shared<DefaultInputNodeManager>(std::move(runtime), name, std::move(cursors),
                                                   std::move(factory));
}

}  // namespace fq::graph::inputs
