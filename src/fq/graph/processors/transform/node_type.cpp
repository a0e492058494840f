#include "fq/graph/processors/transform/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/transform/transform.h"

namespace fq::graph::processors {

ProcessorRuntime ProcessorRuntime::From(const FlowServices& services) {
  ProcessorRuntime view;
  static_cast<frame::ProcessorView&>(view) = frame::ProcessorView::From(services);
  view.health_manager = services.node.health_manager ? services.node.health_manager
                                                     : services.services.run.health_manager;
  return view;
}

namespace {

// Both transform kinds word a refused node alike.
constexpr std::string_view kTransformFailed = "failed to create log transform for: %s, err: %v";

struct TransformSettings {
  std::string name;
  std::vector<TransformField> fields;
};

Result<TransformSettings> TransformSettingsOf(const config::v3::Node& node,
                                              NodeRule rule) {
  if (auto ok = CheckNodeSettings(node, rule); !ok) return std::unexpected(ok.error());
  return TransformSettings{
      node.Name, node.Transformation.Transformations.value_or(std::vector<TransformField>{})};
}

Result<TransformSettings> ParseLogTransform(const config::v3::Node& node) {
  return TransformSettingsOf(node, &config::v3::rules::ValidateLogTransformNode);
}

Result<TransformSettings> ParseOutputTransform(const config::v3::Node& node) {
  return TransformSettingsOf(node, &config::v3::rules::GeneralTransformationValidations);
}

auto MakeLogTransform(const ProcessorRuntime& view, const TransformSettings& s) {
  return NamedCreate(NewLogTransform(view, s.name, s.fields), kTransformFailed, s.name);
}

auto MakeOutputTransform(const ProcessorRuntime& view, const TransformSettings& s) {
  return NamedCreate(NewOutputTransform(view, s.name, s.fields), kTransformFailed, s.name);
}

}  // namespace

NodeType LogTransformNodeType() {
  return MakeNodeType("log_transform", Kind::kProcessor, ParseLogTransform, MakeLogTransform);
}

NodeType OutputTransformNodeType() {
  return MakeNodeType("output_transform", Kind::kProcessor, ParseOutputTransform,
                      MakeOutputTransform);
}

}  // namespace fq::graph::processors
