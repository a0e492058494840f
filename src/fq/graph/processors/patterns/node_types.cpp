#include "fq/base/format.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/text/mask_patterns.h"

namespace fq::graph::processors::patterns {
namespace {

using ProcessorPtr = Result<std::shared_ptr<frame::StreamProcessor>>;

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
  if ((*re)->GroupNames().size() > 2) {
    return Errorf("pattern: %s for processor: %s has %d capture groups, at most one is allowed",
                  n.Pattern, n.Name, (*re)->GroupNames().size() - 1);
  }
  return NewDetector(view, n.Name, n.Filter.FieldName,
                     n.Filter.FallbackValue, std::move(*re));
}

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
    validate = it->second.Validate;
  }
  std::vector<CaptureGroupMask> groups;
  for (const auto& m : n.Filter.CaptureGroupMasks) groups.push_back({m.CaptureGroup, m.Mask});
  if (groups.empty()) {
    for (const auto& [group, mask] : n.Filter.MaskCaptured) groups.push_back({group, mask});
  }
  return NewMaskProcessor(view, n.Name, std::move(re),
                          n.Filter.Mask, groups, std::move(validate));
}

ProcessorPtr MakeFilter(const frame::ProcessorView& view, const config::v3::Node& n) {
  auto pm = text::patterns::NewPatternManager(n.Pattern);
  if (!pm) return Errorf("failed to compile regex pattern: %s, err: %v", n.Pattern, pm.error());
  return NewFilter(view, n.Name, std::move(*pm),
                   {.negate = n.Filter.Negate, .field_path = n.Filter.FieldPath});
}

}  // namespace

NodeType LogLevelDetectorNodeType() {
  return MakeNodeType("log_level_detector", Kind::kProcessor, KeepNode, MakeDetector);
}

NodeType MaskNodeType() { return MakeNodeType("mask", Kind::kProcessor, KeepNode, MakeMask); }

NodeType RegexFilterNodeType() {
  return MakeNodeType("regex_filter", Kind::kProcessor, KeepNode, MakeFilter);
}

}  // namespace fq::graph::processors::patterns
