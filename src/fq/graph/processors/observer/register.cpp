/*
 * Registers the observer type with the node registry and the catalogue, together with a factory
 * that assembles the view from the flow's runtime for each node.
 */
#include "fq/graph/processors/observer/register.h"

#include "fq/graph/processors/observer/observer.h"

namespace fq::graph::processors {

Result<void> RegisterObserver(NodeRegistry& registry, nodespec::Manager& catalogue) {
  return RegisterNodeType(
      registry, catalogue,
      {.type = "observer",
       .kind = Kind::kProcessor,
       .processor = [](const ExecutionFlowRuntime& rt,
                       const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
         ObserverRuntime view;
         static_cast<frame::Runtime&>(view) = frame::Runtime::From(rt);
         view.event_manager = rt.services.run.event_manager;
         // A null event manager is acceptable here, as NewObserver substitutes the no-op one; its
         // errors are passed on unchanged.
         auto p = NewObserver(view, node.Name, node.Observer.ObservationPath);
         if (!p) return std::unexpected(p.error());
         return std::shared_ptr<Processor>(std::move(*p));
       },
       .minimal_node = "{name: n, type: observer}"});
}

}  // namespace fq::graph::processors
