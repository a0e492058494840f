#include "fq/graph/inputs/nodes.h"

#include "fq/base/format.h"
#include "fq/config/v3/config.h"

namespace fq::graph::inputs {

SourceView SourceView::From(const FlowServices& services) {
  SourceView view;
  if (services.services.run.settings) {
    view.settings = adaptor::SourceDefRuntime::From(*services.services.run.settings);
  }
  view.memory_inputs = services.memory_inputs;
  return view;
}

NodeType InputNodeType(std::string type, adaptor::SourceDefOf def) {
  auto create = [def](const SourceView& view,
                      const config::v3::Node& node) -> Result<model::SourceDef> {
    static const adaptor::MemoryInputSources kNone;
    return def(view.settings, view.memory_inputs ? view.memory_inputs->sources : kNone, node);
  };
  auto t = MakeNodeType(std::move(type), Kind::kInput, KeepNode, std::move(create));
  t.source_def = std::move(def);
  return t;
}

nodespec::Listing StandardInput(std::vector<std::string> out, std::string release,
                                std::string visibility) {
  return {.subcategories = {"standard"},
          .out = std::move(out),
          .release = std::move(release),
          .visibility = std::move(visibility)};
}

nodespec::Listing DiagnosticsInput(std::vector<std::string> out, std::string visibility) {
  return {.subcategories = {"diagnostics"},
          .out = std::move(out),
          .release = "beta",
          .visibility = std::move(visibility),
          .at_most_once = true};
}

Result<void> RefuseUnverifiedCommands(const config::v3::Config& config, bool from_backend,
                                      bool tls_verification_off) {
  if (!from_backend || !tls_verification_off) return {};
  std::string names;
  for (const auto& node : config.Nodes) {
    if (node.Type != "exec_input") continue;
    names += (names.empty() ? "" : ", ") + node.Name;
  }
  if (names.empty()) return {};
  return Errorf(
      "exec_input nodes (%s) of a configuration fetched from the backend are refused while "
      "FQ_DISABLE_API_TLS_VERIFICATION=1",
      names);
}

}  // namespace fq::graph::inputs
