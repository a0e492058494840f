#include "fq/graph/processors/transform/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/nodespec/forms/forms.h"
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

nodespec::Component LogTransformForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Log Transform", "Changes fields of log items.", false);
  b.WithDocLink("log_transform");
  auto field =
      f::RowsOf<config::v3::TransformField>({{.name = "field_path",
                                              .marks = f::kRequired,
                                              .placeholder = "fieldA.nestedField1",
                                              .help = "Path of the field."},
                                             {.name = "operation",
                                              .marks = f::kRequired,
                                              .placeholder = "upsert",
                                              .help = "What is done to the field."},
                                             {.name = "value",
                                              .placeholder = "item._fq.host",
                                              .help = "Expression of the field's value."}});
  return f::Rows(b, f::RowsOf<config::v3::Transformation>({{.name = "transformations",
                                                            .type = "[]Transformation",
                                                            .help = "Changes, in order.",
                                                            .sub = std::move(field)}}))
      .Done();
}

nodespec::Component OutputTransformForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Output Transform", "Changes a field of the records sent out.", false)
      .Field({.name = "field_path",
              .type = "text",
              .marks = f::kRequired,
              .placeholder = "_fq.host",
              .help = "Path of the field."})
      .Field({.name = "operation",
              .type = "text",
              .marks = f::kRequired,
              .placeholder = "upsert",
              .help = "What is done to the field."})
      .Field({.name = "value",
              .type = "text",
              .placeholder = "item.host",
              .help = "Expression of the field's value."})
      .Done();
}

}  // namespace

NodeType LogTransformNodeType() {
  return MakeNodeType("log_transform", Kind::kProcessor, ParseLogTransform, MakeLogTransform)
      .Listed({.in = {"log"},
               .out = {"log"},
               .release = "experimental",
               .visibility = "basic",
               .mutates = true})
      .WithForm(LogTransformForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateLogTransformNode>);
}

NodeType OutputTransformNodeType() {
  return MakeNodeType("output_transform", Kind::kProcessor, ParseOutputTransform,
                      MakeOutputTransform)
      .Listed({.in = {"custom", "log"},
               .out = {"custom"},
               .release = "experimental",
               .visibility = "basic",
               .mutates = true})
      .WithForm(OutputTransformForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::GeneralTransformationValidations>);
}

}  // namespace fq::graph::processors
