/*
 * Builds the registry entry of the observer node: its type name, how a configured node becomes a
 * processor, what the catalogue lists and the form for its settings. The maker reads just the
 * node's name and observation path, and takes its services from the view that
 * ObserverRuntime::From fills.
 */
#include "fq/graph/processors/observer/node_type.h"

#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/observer/observer.h"

namespace fq::graph::processors {

ObserverRuntime ObserverRuntime::From(const FlowServices& services) {
  ObserverRuntime view;
  // Assigns the base part alone, so the event manager has to be copied separately below; left
  // null, it would make NewObserver fall back to the no-op bus.
  static_cast<frame::ProcessorView&>(view) = frame::ProcessorView::From(services);
  view.event_manager = services.services.run.event_manager;
  return view;
}

namespace {

auto MakeObserver(const ObserverRuntime& view, const config::v3::Node& node) {
  return NewObserver(view, node.Name, node.Observer.ObservationPath);
}

nodespec::Component ObserverForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Observer", "Publishes the items it sees to the agent.", false);
  return f::Rows(b, f::RowsOf<config::v3::Observer>({{.name = "observation_path",
                                                      .marks = f::kHidden,
                                                      .help = "Path of the observed value."}}))
      .Done();
}

}  // namespace

NodeType ObserverNodeType() {
  // Observes whatever passes, of every data type.
  const std::vector<std::string> every = {"signal",     "archive",
                                          "fqac",       "health",
                                          "diagnostic", "heartbeat",
                                          "metric",     "otlp_log",
                                          "otlp_trace", "otlp_metric",
                                          "k8s_event",  "k8s_traffic",
                                          "log",        "cluster_pattern_and_sample"};
  // One list serves as input and output because Process hands on the item it was given, so its
  // data type cannot change here.
  return MakeNodeType("observer", Kind::kProcessor, KeepNode, MakeObserver)
      .Listed({.in = every, .out = every, .release = "beta", .not_visible = true})
      .WithForm(ObserverForm);
}

}  // namespace fq::graph::processors
