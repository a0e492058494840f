/*
 * Builds the three pattern processors from their node settings and registers their types. Each
 * maker compiles or looks up its pattern first, so a bad one comes back as an error that stops the
 * build before a processor exists.
 */
#include "fq/base/format.h"
#include "fq/graph/processors/patterns/patterns.h"
#include "fq/text/mask_patterns.h"

namespace fq::graph::processors::patterns {
namespace {

using ProcessorPtr = Result<std::shared_ptr<Processor>>;

Result<RegexPtr> CompileFor(const config::v3::Node& n) {
  auto re = Regex::Compile(n.Pattern);
  if (!re) {
    return Errorf("failed to compile pattern: %s for processor: %s, err: %v", n.Pattern, n.Name,
                  re.error());
  }
  return *re;
}

ProcessorPtr MakeDetector(const ExecutionFlowRuntime& rt, const config::v3::Node& n) {
  auto re = CompileFor(n);
  if (!re) return std::unexpected(re.error());
  // GroupNames also has an entry for the whole match: '(ERROR|WARN|INFO)' gives 2 and is accepted,
  // while a pattern with two groups gives 3 and is reported as having 3 - 1 = 2.
  if ((*re)->GroupNames().size() > 2) {
    return Errorf("pattern: %s for processor: %s has %d capture groups, at most one is allowed",
                  n.Pattern, n.Name, (*re)->GroupNames().size() - 1);
  }
  return frame::AsProcessor(NewDetector(frame::Runtime::From(rt), n.Name, n.Filter.FieldName,
                                        n.Filter.FallbackValue, std::move(*re)));
}

ProcessorPtr MakeMask(const ExecutionFlowRuntime& rt, const config::v3::Node& n) {
  RegexPtr re;
  MaskValidation validate;
  // The node's own pattern wins over a predefined one. Only a predefined entry brings a
  // validation; with an own pattern validate stays empty and no match is turned away by it.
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
  // The map form is read only when the list form is empty, so the two are never merged. If both
  // are empty, the processor masks whole matches.
  if (groups.empty()) {
    for (const auto& [group, mask] : n.Filter.MaskCaptured) groups.push_back({group, mask});
  }
  return frame::AsProcessor(NewMaskProcessor(frame::Runtime::From(rt), n.Name, std::move(re),
                                             n.Filter.Mask, groups, std::move(validate)));
}

ProcessorPtr MakeFilter(const ExecutionFlowRuntime& rt, const config::v3::Node& n) {
  auto pm = text::patterns::NewPatternManager(n.Pattern);
  if (!pm) return Errorf("failed to compile regex pattern: %s, err: %v", n.Pattern, pm.error());
  return frame::AsProcessor(
      NewFilter(frame::Runtime::From(rt), n.Name, std::move(*pm),
                {.negate = n.Filter.Negate, .field_path = n.Filter.FieldPath}));
}

}  // namespace

Result<void> RegisterPatternProcessors(NodeRegistry& registry, nodespec::Manager& catalogue) {
  const Registration types[] = {
      {.type = "log_level_detector",
       .kind = Kind::kProcessor,
       .processor = MakeDetector,
       .minimal_node = "{name: n, type: log_level_detector, pattern: '(ERROR|WARN|INFO)'}"},
      {.type = "mask",
       .kind = Kind::kProcessor,
       .processor = MakeMask,
       .minimal_node = "{name: n, type: mask, pattern: x}"},
      {.type = "regex_filter",
       .kind = Kind::kProcessor,
       .processor = MakeFilter,
       .minimal_node = "{name: n, type: regex_filter, pattern: x}"},
  };
  // The first failure ends the loop and is returned; types registered before it are not taken back
  // here.
  for (const auto& t : types) {
    if (auto r = RegisterNodeType(registry, catalogue, t); !r) return r;
  }
  return {};
}

}  // namespace fq::graph::processors::patterns
