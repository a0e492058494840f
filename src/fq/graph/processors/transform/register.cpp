/*
 * Registers two node types that edit an item's data map, each as a record with a factory lambda
 * and a minimal example node. When a node is built, its lambda first validates the settings, then
 * hands the constructor a runtime view and the configured field list. Errors from either step go
 * back to the caller unchanged.
 */
#include "fq/graph/processors/transform/register.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/transform/transform.h"

namespace fq::graph::processors {
namespace {

// Copies the frame's part of the view through the base-class reference, then adds the health
// manager. A manager set on the node wins over the run's; if both are null, the view's stays null
// and the transform skips health registration.
ProcessorRuntime ViewOf(const ExecutionFlowRuntime& rt) {
  ProcessorRuntime view;
  static_cast<frame::Runtime&>(view) = frame::Runtime::From(rt);
  view.health_manager =
      rt.node.health_manager ? rt.node.health_manager : rt.services.run.health_manager;
  return view;
}

std::vector<TransformField> FieldsOf(const config::v3::Node& node) {
  // A node without a transformations list gets an empty one, so the minimal output_transform node
  // builds and makes no edits.
  return node.Transformation.Transformations.value_or(std::vector<TransformField>{});
}

}  // namespace

Result<void> RegisterTransforms(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // A failure here returns before output_transform is attempted.
  if (auto r = RegisterNodeType(
          registry, catalogue,
          {.type = "log_transform",
           .kind = Kind::kProcessor,
           .processor = [](const ExecutionFlowRuntime& rt,
                           const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
             if (auto ok = CheckNodeSettings(node, &config::v3::rules::ValidateLogTransformNode);
                 !ok) {
               return std::unexpected(ok.error());
             }
             auto p = NewLogTransform(ViewOf(rt), node.Name, FieldsOf(node));
             if (!p) return std::unexpected(p.error());
             return std::shared_ptr<Processor>(std::move(*p));
           },
           .minimal_node = "{name: n, type: log_transform, transformations: [{field_path: env, "
                           "operation: upsert, value: '\"prod\"'}]}"});
      !r) {
    return r;
  }
  return RegisterNodeType(
      registry, catalogue,
      {.type = "output_transform",
       .kind = Kind::kProcessor,
       .processor = [](const ExecutionFlowRuntime& rt,
                       const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
         // The two types differ in their validation rule as well as in their constructor; this one
         // accepts a node without transformations, as its minimal node shows.
         if (auto ok =
                 CheckNodeSettings(node, &config::v3::rules::GeneralTransformationValidations);
             !ok) {
           return std::unexpected(ok.error());
         }
         auto p = NewOutputTransform(ViewOf(rt), node.Name, FieldsOf(node));
         if (!p) return std::unexpected(p.error());
         return std::shared_ptr<Processor>(std::move(*p));
       },
       .minimal_node = "{name: n, type: output_transform}"});
}

}  // namespace fq::graph::processors
