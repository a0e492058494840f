// The node registry: every node type a graph configuration may name, with its kind and the
// constructor the execution flow calls for it. Modules add their types in their
// RegisterComponents; nothing registers itself.
//
//   graph::NodeRegistry registry;
//   graph::RegisterNodeType(registry, catalogue, {.type = "mask", .kind = graph::Kind::kProcessor,
//                                                 .processor = NewMaskProcessor});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/registry.h"
#include "fq/config/v3/config.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/node/node.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/types.h"
#include "fq/item/runtime_view.h"
#include "fq/model/source_def.h"

namespace fq::graph {

enum class Kind { kInput, kProcessor, kBuffer, kDestination, kNotifier, kBackendOutput };
std::string_view KindName(Kind kind);

// The views of later modules, which the engine holds without knowing them. A constructor asks
// for its own view by type.
class ModuleViews {
 public:
  template <class View>
  void Put(std::shared_ptr<View> view) {
    views_[std::type_index(typeid(View))] = std::move(view);
  }
  // Fails naming the view when the run did not provide it.
  template <class View>
  Result<std::shared_ptr<View>> Get(std::string_view view_name) const {
    auto it = views_.find(std::type_index(typeid(View)));
    if (it == views_.end()) return Errorf("the run provides no %s", view_name);
    return std::static_pointer_cast<View>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> views_;
};

class NodeRegistryView;

// The run's services as the execution flow and the registered constructors see them.
struct ExecutionFlowRuntime {
  node::Runtime node;
  // The run's services (logger, event and health managers, settings, clock, item factory), for
  // constructors whose views need more than the node runtime carries.
  item::GraphServices services;
  std::shared_ptr<diagnostic::Manager> diagnostics;
  std::shared_ptr<nodespec::Manager> node_specs;
  std::string agent_mode;
  int64_t item_buffer_max_bytes = 0;
  Duration item_buffer_flush_interval{0};
  std::shared_ptr<StoppablePusher> fq_pusher;
  ModuleViews views;

  const std::string& GetAgentMode() const { return agent_mode; }
  const std::shared_ptr<nodespec::Manager>& GetNodeSpecsManager() const { return node_specs; }
  const std::shared_ptr<diagnostic::Manager>& GetDiagnosticManager() const { return diagnostics; }
  const std::shared_ptr<runtime::Logger>& Logger() const { return node.logger; }
};

// A destination's pusher, and whether it archives (the flow then puts an archive buffer in front
// of it).
struct PusherAndArchive {
  std::shared_ptr<StoppablePusher> pusher;
  bool archive_def = false;
};

using SourceDefCtor =
    std::function<Result<model::SourceDef>(const ExecutionFlowRuntime&, const config::v3::Node&)>;
using ProcessorCtor = std::function<Result<std::shared_ptr<processors::Processor>>(
    const ExecutionFlowRuntime&, const config::v3::Node&)>;
// A buffer processor for the destination named `owner`.
using BufferCtor = std::function<Result<std::shared_ptr<processors::BufferProcessor>>(
    const ExecutionFlowRuntime&, const std::string& owner)>;
using PusherCtor =
    std::function<Result<PusherAndArchive>(const ExecutionFlowRuntime&, const config::v3::Node&)>;
using NotifierCtor = std::function<Result<std::shared_ptr<StoppableNotifier>>(
    const ExecutionFlowRuntime&, const config::v3::Node&)>;

struct Registration {
  std::string type;
  graph::Kind kind = graph::Kind::kProcessor;
  SourceDefCtor source_def = nullptr;  // kInput
  ProcessorCtor processor = nullptr;   // kProcessor
  BufferCtor buffer = nullptr;         // kBuffer
  PusherCtor pusher = nullptr;         // kDestination, kBackendOutput
  NotifierCtor notifier = nullptr;     // kNotifier
  // The smallest node of the type a configuration may hold, as YAML.
  std::string minimal_node = {};
};

using NodeRegistry = Registry<Registration>;

// Adds a type; fails naming it when it is registered already, when the catalogue lacks it, or
// when the constructor its kind needs is missing.
Result<void> RegisterNodeType(NodeRegistry& registry, nodespec::Manager& catalogue,
                              Registration registration);

}  // namespace fq::graph
