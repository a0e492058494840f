/*
 * Defines three pattern-based node types for logs: a level detector, a mask and a regex filter.
 * Each public function at the end ties a type name to a Make function that builds the processor, a
 * form describing the settings, the listing data, the defaults and a config rule that checks the
 * node. The Make functions turn a node's settings into compiled patterns and hand them to the New
 * functions, so a bad pattern is returned as an error before any processor exists.
 */
#include "fq/base/format.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/text/mask.h"
#include "fq/text/mask_patterns.h"

namespace fq::graph::processors::patterns {
namespace {

using ProcessorPtr = Result<std::shared_ptr<frame::StreamProcessor>>;

// Shared by the detector and the mask. The error carries both the pattern and the node's name, so
// a failure can be traced to its node in a config with many.
Result<RegexPtr> CompileFor(const config::v3::Node& n) {
  auto re = Regex::Compile(n.Pattern);
  if (!re) {
    return Errorf("failed to compile pattern: %s for processor: %s, err: %v", n.Pattern, n.Name,
                  re.error());
  }
  return *re;
}

ProcessorPtr MakeDetector(const frame::ProcessorView& view, const config::v3::Node& n) {
  auto re = CompileFor(n);
  if (!re) return std::unexpected(re.error());
  // The names include an entry for the whole match, hence the limit of 2 and the subtraction in
  // the message. A pattern with one group gives 2 names and is accepted; "(a)(b)" gives 3 and is
  // refused as having 2 groups.
  if ((*re)->GroupNames().size() > 2) {
    return Errorf("pattern: %s for processor: %s has %d capture groups, at most one is allowed",
                  n.Pattern, n.Name, (*re)->GroupNames().size() - 1);
  }
  // Both strings may be empty: NewDetector replaces an empty field name with the default one, and
  // an empty fallback turns a line without a match into a failure.
  return NewDetector(view, n.Name, n.Filter.FieldName,
                     n.Filter.FallbackValue, std::move(*re));
}

// The node's own pattern wins: a predefined one is looked up only when that is empty, so with both
// set the predefined name is ignored, even an unknown one.
ProcessorPtr MakeMask(const frame::ProcessorView& view, const config::v3::Node& n) {
  RegexPtr re;
  MaskValidation validate;
  if (!n.Pattern.empty()) {
    auto compiled = CompileFor(n);
    if (!compiled) return std::unexpected(compiled.error());
    re = std::move(*compiled);
  } else {
    const auto& table = text::PredefinedMaskPatterns();
    auto it = table.find(n.Filter.PredefinedPattern);
    if (it == table.end()) {
      return Errorf("unknown predefined_pattern %q for processor: %s", n.Filter.PredefinedPattern,
                    n.Name);
    }
    re = it->second.Pattern;
    // Only a predefined pattern brings a validation function; with the node's own pattern it stays
    // empty.
    validate = it->second.Validate;
  }
  std::vector<CaptureGroupMask> groups;
  for (const auto& m : n.Filter.CaptureGroupMasks) groups.push_back({m.CaptureGroup, m.Mask});
  // Two ways to give group masks, used one or the other and never merged: a single entry in
  // CaptureGroupMasks makes the whole MaskCaptured map unused. An entry of that map from "pw" to
  // "X" becomes the pair {"pw", "X"}.
  if (groups.empty()) {
    for (const auto& [group, mask] : n.Filter.MaskCaptured) groups.push_back({group, mask});
  }
  // The mask text is passed on as the optional it is, so an unset mask remains distinct from an
  // empty one.
  return NewMaskProcessor(view, n.Name, std::move(re),
                          n.Filter.Mask, groups, std::move(validate));
}

// Compiles through a pattern manager rather than CompileFor, so its error names the pattern but
// not the node.
ProcessorPtr MakeFilter(const frame::ProcessorView& view, const config::v3::Node& n) {
  auto pm = text::patterns::NewPatternManager(n.Pattern);
  if (!pm) return Errorf("failed to compile regex pattern: %s, err: %v", n.Pattern, pm.error());
  return NewFilter(view, n.Name, std::move(*pm),
                   {.negate = n.Filter.Negate, .field_path = n.Filter.FieldPath});
}

namespace f = nodespec::forms;
namespace rules = config::v3::rules;
using config::v3::NodeOnly;

nodespec::Component DetectorForm() {
  return f::FormBuilder("Log Level Detector", "Finds the level of each line.", false)
      .WithDocLink("log_level_detector")
      .Field({.name = "pattern",
              .type = "regex",
              .marks = f::kRequired,
              .help = "Pattern whose match is the level."})
      .Field({.name = "field_name",
              .type = "text",
              .placeholder = "level",
              .help = "Field the level is written to; the default field name is level."})
      .Field({.name = "fallback_value",
              .type = "text",
              .help = "Level of a line the pattern does not match."})
      .Done();
}

// Neither pattern field is marked required, because MakeMask accepts either one. The predefined
// options are names that MakeMask looks up in the pattern table, so an option added here needs an
// entry there, or building the node fails.
nodespec::Component MaskForm() {
  return f::FormBuilder("Mask Processor", "Masks what matches a pattern.", false)
      .WithDocLink("mask")
      .Field({.name = "pattern",
              .type = "regex",
              .marks = f::kInSample,
              .placeholder = R"(password:\s*\w+)",
              .help = "Pattern of the text to mask."})
      .Field({.name = "predefined_pattern",
              .type = "anyOption",
              .marks = f::kHidden | f::kSingleSelect,
              .help = "Built-in pattern to mask.",
              .options = {"credit_card", "us_phone_dash"}})
      .Field({.name = "mask",
              .type = "text",
              .placeholder = "****",
              .help = "Text that replaces the match."})
      .Field({.name = "capture_group_masks",
              .type = "[]CaptureGroupMask",
              .marks = f::kHidden | f::kInSample,
              .help = "Masks of the pattern's named groups.",
              .sub = {{.name = "capture_group",
                       .type = "text",
                       .marks = f::kHidden | f::kInSample,
                       .placeholder = "pw",
                       .help = "Named group to mask."},
                      {.name = "mask",
                       .type = "text",
                       .marks = f::kHidden | f::kInSample,
                       .placeholder = "REDACTED",
                       .help = "Text that replaces the group."}}})
      .Done();
}

nodespec::Component RegexFilterForm() {
  return f::FormBuilder("Regex Filter", "Keeps the lines that match a pattern.", false)
      .WithDocLink("regex_filter")
      .Field({.name = "pattern",
              .type = "regex",
              .marks = f::kRequired,
              .placeholder = "debug|DEBUG",
              .help = "Pattern of the lines to keep."})
      .Field(
          {.name = "negate", .type = "bool", .help = "Keeps the lines that do not match instead."})
      .Done();
}

}  // namespace

// The default shown for the field name is the same constant NewDetector falls back to; keep them
// the same so that the listing matches what is written.
NodeType LogLevelDetectorNodeType() {
  return MakeNodeType("log_level_detector", Kind::kProcessor, KeepNode, MakeDetector)
      .Listed({.subcategories = {"enrichments"},
               .in = {"log"},
               .out = {"log"},
               .release = "beta",
               .visibility = "advanced",
               .mutates = true,
               .paths = nodespec::SuccessFailurePaths()})
      .WithForm(DetectorForm)
      .Defaulted({{.key = "field_name", .value = std::string(kDefaultLevelField)}})
      .Checked(NodeOnly<rules::ValidateLogLevelDetectorNode>);
}

// The default mask is given as words for display, built from the text library's constant, and
// MakeMask does not fill it in itself.
NodeType MaskNodeType() {
  return MakeNodeType("mask", Kind::kProcessor, KeepNode, MakeMask)
      .Listed({.subcategories = {"filters", "transformations"},
               .in = {"log"},
               .out = {"log"},
               .release = "released",
               .mutates = true})
      .WithForm(MaskForm)
      .Defaulted({{.key = "mask", .words = "`" + std::string(text::kDefaultMask) + "`"}})
      .Checked(NodeOnly<rules::ValidateMaskProcessorNode>);
}

// Unlike the other two types, this one does not set the mutates flag. Its field_path setting is
// read by MakeFilter and described among the defaults, but has no entry in the form.
NodeType RegexFilterNodeType() {
  return MakeNodeType("regex_filter", Kind::kProcessor, KeepNode, MakeFilter)
      .Listed({.subcategories = {"filters", "optimizations"},
               .in = {"log"},
               .out = {"log"},
               .release = "released"})
      .WithForm(RegexFilterForm)
      .Defaulted({{.key = "field_path", .words = "none: the line itself"}})
      .Checked(NodeOnly<rules::ValidateRegexFilterProcessorNode>);
}

}  // namespace fq::graph::processors::patterns
