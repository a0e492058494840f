/*
 * Describes the "source_manipulate" node type: the check of its settings, the builder of its
 * processor, its form and its listing. Parsing hands on the whole node once it has passed
 * validation, and the builder reads the target type and the field overrides from it. The type is
 * listed as mutating because the processor replaces the source map of the items it passes.
 */
#include "fq/graph/processors/source_manipulator/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/source_manipulator/manipulator.h"

namespace fq::graph::processors {
namespace {

Result<config::v3::Node> ParseManipulator(const config::v3::Node& node) {
  return CheckedNode(node, &config::v3::rules::ValidateSourceManipulatorNode);
}

auto MakeManipulator(const frame::ProcessorView& view, const config::v3::Node& node) {
  const auto& s = node.SourceManipulate;
  // NewManipulator parses the target type before it compiles the expressions, so with an unknown
  // type no expression is looked at.
  return NamedCreate(NewManipulator(view, node.Name, s.TargetSourceType, s.SourceFieldOverrides),
                     "failed to create source manipulate processor for: %s, err: %v", node.Name);
}

nodespec::Component ManipulatorForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Manipulate Source", "Changes the source items are counted under.", false);
  // What a field name does depends on the target type: "file_path" sets the path of a file source,
  // but with a docker target it fits no known field and is set in the source map under its own
  // name.
  auto field_override =
      f::RowsOf<config::v3::SourceFieldOverride>({{.name = "field",
                                                   .marks = f::kHidden | f::kInSample,
                                                   .placeholder = "file_path",
                                                   .help = "Source field to set."},
                                                  {.name = "expression",
                                                   .type = "expression",
                                                   .marks = f::kHidden | f::kInSample,
                                                   .placeholder = "json(item._raw).file.path",
                                                   .help = "Expression of the field's value."}});
  // The options are the lower-case names GetParsedSourceType compares with. An option added here
  // needs a branch there, or creating the node fails with "unsupported source type".
  return f::Rows(b, f::RowsOf<config::v3::SourceManipulate>(
                        {{.name = "target_source_type",
                          .type = "option",
                          .marks = f::kRequired | f::kInSample | f::kSingleSelect,
                          .help = "Kind of the source items get.",
                          .options = {"custom", "docker", "ecs", "file", "k8s"}},
                         {.name = "source_field_overrides",
                          .type = "[]SourceFieldOverride",
                          .marks = f::kRequired | f::kHidden | f::kInSample,
                          .help = "Source fields and the expressions of their values.",
                          .sub = std::move(field_override)}}))
      .Done();
}

}  // namespace

NodeType SourceManipulateNodeType() {
  // Both outcomes are in use: an item passes with its new source map, or fails with its previous
  // one when an expression cannot be evaluated.
  return MakeNodeType("source_manipulate", Kind::kProcessor, ParseManipulator, MakeManipulator)
      .Listed({.subcategories = {"transformations"},
               .in = {"log"},
               .out = {"log"},
               .release = "experimental",
               .visibility = "basic",
               .mutates = true,
               .paths = nodespec::SuccessFailurePaths()})
      .WithForm(ManipulatorForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateSourceManipulatorNode>)
      .CountsIncoming();
}

}  // namespace fq::graph::processors
