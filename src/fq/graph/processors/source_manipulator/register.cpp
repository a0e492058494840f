/*
 * Adds "source_manipulate" to a node registry and a catalogue, with a factory that checks a node
 * and builds a manipulator from its target type and field overrides. Errors of the check and of
 * NewManipulator are returned as they are.
 */
#include "fq/graph/processors/source_manipulator/register.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/source_manipulator/manipulator.h"

namespace fq::graph::processors {

Result<void> RegisterSourceManipulator(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // The expressions of the minimal node are quoted twice: YAML takes off the single quotes and
  // leaves "/a" with its double quotes, a string literal to the expression.
  return RegisterNodeType(
      registry, catalogue,
      {.type = "source_manipulate",
       .kind = Kind::kProcessor,
       .processor = [](const ExecutionFlowRuntime& rt,
                       const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
         if (auto ok = CheckNodeSettings(node, &config::v3::rules::ValidateSourceManipulatorNode);
             !ok) {
           return std::unexpected(ok.error());
         }
         const auto& s = node.SourceManipulate;
         auto p = NewManipulator(frame::Runtime::From(rt), node.Name, s.TargetSourceType,
                                 s.SourceFieldOverrides);
         if (!p) return std::unexpected(p.error());
         return std::shared_ptr<Processor>(std::move(*p));
       },
       .minimal_node = "{name: n, type: source_manipulate, target_source_type: file, "
                       "source_field_overrides: [{field: file_path, expression: '\"/a\"'}, "
                       "{field: file_glob_path, expression: '\"/*\"'}]}"});
}

}  // namespace fq::graph::processors
