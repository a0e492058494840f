#include "fq/graph/inputs/nodes.h"

#include "fq/graph/adaptor/source_def.h"

namespace fq::graph::inputs {

SourceDefCtor InputSourceDef() {
  return
      [](const ExecutionFlowRuntime& rt, const config::v3::Node& node) -> Result<model::SourceDef> {
        adaptor::SourceDefRuntime view;
        if (rt.services.run.settings) {
          view = adaptor::SourceDefRuntime::From(*rt.services.run.settings);
        }
        static const adaptor::MemoryInputSources kNone;
        const adaptor::MemoryInputSources* memory = &kNone;
        auto provided = rt.views.Get<adaptor::MemoryInputsView>("MemoryInputsView");
        if (provided && *provided) memory = &(*provided)->sources;
        return adaptor::GetSourceDef(view, *memory, node);
      };
}

Result<void> RegisterFileInput(NodeRegistry& registry, nodespec::Manager& catalogue) {
  return RegisterNodeType(registry, catalogue,
                          {.type = "file_input",
                           .kind = Kind::kInput,
                           .source_def = InputSourceDef(),
                           .minimal_node = "{name: n, type: file_input, path: /var/log/app.log}"});
}

Result<void> RegisterMemoryInput(NodeRegistry& registry, nodespec::Manager& catalogue) {
  return RegisterNodeType(registry, catalogue,
                          {.type = "memory_input",
                           .kind = Kind::kInput,
                           .source_def = InputSourceDef(),
                           .minimal_node = "{name: n, type: memory_input}"});
}

}  // namespace fq::graph::inputs
