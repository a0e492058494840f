// The checks of each node type, shared by the validation's translation units.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"

namespace fq {
class Regex;
}  // namespace fq

namespace fq::config::v3::rules {

// The manager name under which validation tries expressions.
inline constexpr std::string_view kManagerName = "config-validation";

// Inputs.
void ValidateInputFileNode(const Node& n, ValidationError& r, const FQSetting& settings);
void ValidateIncludeExcludeFilters(const Node& n, std::string_view source_type, ValidationError& r);
void ValidateInputDemoNode(const Node& n, ValidationError& r);
void ValidateInputExecNode(const Node& n, ValidationError& r);
void ValidateListenerNode(const Node& n, ValidationError& r);
void ValidateReportInterval(const Node& n, ValidationError& r);
void ValidateInputFQK8sMetricsNode(const Node& n, ValidationError& r);

// Streaming processors.
void ValidateRouteNode(const Node& n, ValidationError& r);
void ValidateRegexFilterProcessorNode(const Node& n, ValidationError& r);
void ValidateMaskProcessorNode(const Node& n, ValidationError& r);
void ValidateLogLevelDetectorNode(const Node& n, ValidationError& r);
void ValidateSplitWithDelimiterNode(const Node& n, ValidationError& r);
void ValidateExtractJSONFieldNode(const Node& n, ValidationError& r);
void ValidateEnrichmentNode(const Node& n, ValidationError& r);
void ValidateThresholdNode(const Node& n, ValidationError& r);
void ValidateSourceManipulatorNode(const Node& n, ValidationError& r);
void ValidateLogTransformNode(const Node& n, ValidationError& r);
void GeneralTransformationValidations(const Node& n, ValidationError& r);

// Aggregating processors.
void ValidateTopKProcessorNode(const Node& n, ValidationError& r);
void ValidateLogToMetricNode(const Node& n, ValidationError& r);
void ValidateLogToPatternNode(const Node& n, ValidationError& r);
void ValidateRatioNode(const Node& n, ValidationError& r);

// Outputs.
// The most connections a TCP output keeps open.
inline constexpr int64_t kMaxPoolSize = 1024;
void ValidateElasticOutputNode(const Node& n, ValidationError& r);
// A key an output node type requires, and the setting it fills.
struct RequiredKey {
  std::string_view key;
  std::string Output::*field;
};
// "is required" under each of `keys` whose setting is empty, in that order.
void ValidateRequired(const Node& n, ValidationError& r, std::span<const RequiredKey> keys);
// The tags of an output that sends them: only in the legacy format, none reserved, each value a
// template.
void ValidateCustomTags(const Node& n, ValidationError& r);
void ValidateTCPOrFluentdOutputNode(const Node& n, ValidationError& r);
// What every archive output checks: its features, encoding, compression and path prefix.
void ValidateArchiveOutputNode(const Node& n, ValidationError& r);

// "invalid regex pattern %s, err: %v" when the pattern does not compile, else nothing.
std::optional<std::string> RegexError(std::string_view pattern);
// The node's compiled "pattern"; nothing, with "is required" or the compile error reported under
// "pattern", when it is empty or does not compile.
std::shared_ptr<const fq::Regex> RequiredPattern(const Node& n, ValidationError& r);
// The expression manager's error for the expression, or nothing when it is valid.
std::optional<fq::Error> ExpressionError(std::string_view expression);

}  // namespace fq::config::v3::rules
