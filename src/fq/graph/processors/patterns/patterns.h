// Processors that match a pattern against a log line: the log-level detector stores the level
// it finds in a field, the mask processor hides what the pattern matches, and the regex filter
// lets lines through or drops them by whether they match.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/regex.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/registry.h"
#include "fq/text/patterns/pattern_manager.h"

namespace fq::graph::processors::patterns {

using DetectorRuntime = frame::ProcessorView;
using ProcessorRuntime = frame::ProcessorView;
using FilterRuntime = frame::ProcessorView;

inline constexpr std::string_view kDefaultLevelField = "level";
inline constexpr std::string_view kNoLevelMatch =
    "failed to match log level pattern to the raw log";
inline constexpr std::string_view kDefaultMask = "******";

// `re` has at most one capture group; with one, the group's text is the level, else the whole
// match. An empty `field_name` means "level"; an empty `fallback_value` means no fallback.
Result<std::shared_ptr<frame::StreamProcessor>> NewDetector(const DetectorRuntime& rt,
                                                            std::string_view name,
                                                            std::string field_name,
                                                            std::string fallback_value,
                                                            RegexPtr re);

struct CaptureGroupMask {
  std::string CaptureGroup;
  std::string Mask;
};
using MaskValidation = std::function<bool(std::string_view matched)>;

// With `mask` (also an empty one) every accepted match is replaced by it; otherwise, with
// capture-group masks naming groups of `re`, those groups are replaced; otherwise every
// accepted match becomes "******". `validate`, when set, decides which whole matches to mask.
Result<std::shared_ptr<frame::StreamProcessor>> NewMaskProcessor(
    const ProcessorRuntime& rt, std::string_view name, RegexPtr re, std::optional<std::string> mask,
    const std::vector<CaptureGroupMask>& capture_group_masks, MaskValidation validate);

struct FilterOptions {
  bool negate = false;     // let through the lines that do not match
  std::string field_path;  // match this field of the item instead of the raw line
};

Result<std::shared_ptr<frame::StreamProcessor>> NewFilter(const FilterRuntime& rt,
                                                          std::string_view name,
                                                          text::patterns::PatternManager pattern,
                                                          FilterOptions options);

// "log_level_detector", "mask" and "regex_filter".
NodeType LogLevelDetectorNodeType();
NodeType MaskNodeType();
NodeType RegexFilterNodeType();

}  // namespace fq::graph::processors::patterns
