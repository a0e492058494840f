#include "fq/graph/processors/observer/node_type.h"

#include "fq/graph/processors/observer/observer.h"

namespace fq::graph::processors {

ObserverRuntime ObserverRuntime::From(const FlowServices& services) {
  ObserverRuntime view;
  static_cast<frame::ProcessorView&>(view) = frame::ProcessorView::From(services);
  view.event_manager = services.services.run.event_manager;
  return view;
}

namespace {

auto MakeObserver(const ObserverRuntime& view, const config::v3::Node& node) {
  return NewObserver(view, node.Name, node.Observer.ObservationPath);
}

}  // namespace

NodeType ObserverNodeType() {
  return MakeNodeType("observer", Kind::kProcessor, KeepNode, MakeObserver);
}

}  // namespace fq::graph::processors
