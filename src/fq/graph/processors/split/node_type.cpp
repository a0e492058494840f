/*
 * Describes the "split_with_delimiter" node for the registry. ParseSplit checks the settings of a
 * node, and a node that passes goes to MakeSplit, which builds the processor from its name and
 * delimiter. SplitForm supplies the form for entering the delimiter, and
 * SplitWithDelimiterNodeType joins all of these with the catalogue listing.
 */
#include "fq/graph/processors/split/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/split/delimiter.h"

namespace fq::graph::processors {
namespace {

// An empty delimiter would cut every line into single characters.
Result<config::v3::Node> ParseSplit(const config::v3::Node& node) {
  return CheckedNode(node, &config::v3::rules::ValidateSplitWithDelimiterNode);
}

auto MakeSplit(const frame::ProcessorView& view, const config::v3::Node& node) {
  return NewDelimiterProcessor(view, node.Name, node.Filter.Delimiter);
}

nodespec::Component SplitForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Split With Delimiter", "Splits lines at a delimiter.", false)
      .Field({.name = "delimiter",
              .type = "text",
              .marks = f::kRequired,
              .placeholder = ",",
              .help = "Text lines are split at."})
      .Done();
}

}  // namespace

NodeType SplitWithDelimiterNodeType() {
  // ParseSplit and Checked use the same rule, so a new limit on the delimiter belongs in that rule
  // and reaches both.
  return MakeNodeType("split_with_delimiter", Kind::kProcessor, ParseSplit, MakeSplit)
      .Listed(
          {.subcategories = {"transformations"}, .in = {"log"}, .out = {"log"}, .release = "beta"})
      .WithForm(SplitForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateSplitWithDelimiterNode>);
}

}  // namespace fq::graph::processors
