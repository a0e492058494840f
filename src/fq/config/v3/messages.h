// The texts of validation errors. Users compare them and the backend reads the report, so each
// is written once, here.
#pragma once

#include <string_view>

namespace fq::config::v3::msg {

// Document and links.
inline constexpr std::string_view kNodeNameRequired = "node name is required";
// A complete sentence with no placeholder, unlike the two texts below, which lack a subject and
// only read properly after the name they complain about.
inline constexpr std::string_view kDuplicateNodeName = "duplicate node name";
inline constexpr std::string_view kNameWithDot = "cannot contain '.' characters";
inline constexpr std::string_view kNameWithSeparator = "cannot contain '##' characters";
inline constexpr std::string_view kNoNodeSpec = "failed to get nodespec for type: %s";
inline constexpr std::string_view kDefinedMoreThanOnce =
    "node type %q cannot be defined more than once";
inline constexpr std::string_view kUnknownNodeType = "unknown node type: %q";
// Takes three strings: the node name, then two free parts that are joined by a space. A text meant
// for the last part therefore starts in lower case and without its field name, as in "pattern"
// followed by "is required".
inline constexpr std::string_view kNodeError = "node %q: %s %s";
// The two ends come first, source before target, and the reason last. All three are text, so
// swapped arguments would still format and only the report would be wrong.
inline constexpr std::string_view kLinkError = "link from %q to %q: %s";
inline constexpr std::string_view kFromNotDefined = "from node: %q is not defined";
inline constexpr std::string_view kToNotDefined = "to node: %q is not defined";
inline constexpr std::string_view kLoop = "invalid to form a loop";
inline constexpr std::string_view kDuplicateLink = "duplicate link from: %q to: %q, path: %q";
// The node type comes before the node name here, the reverse of kNodeError, which starts with the
// name.
inline constexpr std::string_view kNotRun = "node type %q of node %q is not run by this agent";
inline constexpr std::string_view kCycle = "closes a cycle of links: %s";
inline constexpr std::string_view kLocated = "%s (line %d)";
inline constexpr std::string_view kNoCatalogue =
    "graph validation was given no node-spec catalogue to look node types up in";

// Settings.
inline constexpr std::string_view kSettingNotPositive = "settings: %s must be positive, not %v";
// After the setting's name comes the minimum and then the value that was given. Both use %v, so
// exchanging them would produce a plausible but reversed statement.
inline constexpr std::string_view kSettingTooShort = "settings: %s must be at least %v, not %v";
// The actual length comes first and the limit second. The unit is bytes, so in UTF-8 a tag with
// accented letters reaches the limit with fewer characters than a plain ASCII one.
inline constexpr std::string_view kTagTooLong =
    "settings: tag is %d bytes long, at most %d are allowed";

// Shared by many node types.
inline constexpr std::string_view kRequired = "is required";
// Zero satisfies this rule: the callers for histogram_limit and num_of_clusters test for values
// below 0 only.
inline constexpr std::string_view kNegative = "cannot be negative";
// The text that RegexError returns when a pattern does not compile. It already holds the pattern
// and the error, so callers pass the result on unformatted.
inline constexpr std::string_view kInvalidRegex = "invalid regex pattern %s, err: %v";
inline constexpr std::string_view kInvalid = "is invalid";
// The limit itself is still allowed; only a larger value contradicts this text.
inline constexpr std::string_view kAtMost = "cannot be more than %d";

// Inputs.
inline constexpr std::string_view kDurationRequired = "is required, e.g. '1ms','1s' or '1m'";
// Names the pattern by number as well as by text, so that a failing entry can be found in a long
// list. The order is number, pattern, error.
inline constexpr std::string_view kBadExclude =
    "failed to compile exclude pattern no. %d: %q, err: %v";
inline constexpr std::string_view kCursorPathRequired = "is required to activate persisting cursor";
// Both ends are included, so 0 and 65536 are the nearest values outside the range.
inline constexpr std::string_view kPortRange = "must be between 1 and 65535";
inline constexpr std::string_view kUDPTLS = "is not supported by udp input node";
inline constexpr std::string_view kCannotBeUsed = "cannot be used";
inline constexpr std::string_view kInvalidMetricType = "invalid metric type";
inline constexpr std::string_view kAllMetricTypesExcluded = "cannot exclude all metric types";

// Streaming processors.
inline constexpr std::string_view kPredefinedWithPattern =
    "cannot be defined if pattern is defined";
inline constexpr std::string_view kPatternWithPredefined =
    "cannot be defined if predefined_pattern is defined";
// The counterpart of the conflict above: with neither setting present, this text fits
// predefined_pattern and the next fits pattern. Together the four texts demand exactly one of the
// two.
inline constexpr std::string_view kPredefinedRequired = "is required if pattern is not defined";
inline constexpr std::string_view kPatternRequired =
    "is required if predefined_pattern is not defined";
inline constexpr std::string_view kUnknownPredefined = "unknown predefined_pattern: %s";
// Only the number found is a placeholder. The limit of 1 is part of the wording, so a change of
// the limit has to be made here too.
inline constexpr std::string_view kTooManyGroups =
    "has %d capture groups while this node type only supports at most 1 capture group per regex";
inline constexpr std::string_view kDuplicated = "%q is duplicated";
inline constexpr std::string_view kMustEvaluateValue = "must evaluate value";
// The "internal error" prefix, shared with kCelProgram, separates failures of the CEL machinery
// from kCelCompile and kCelEval, which ask the user to check the condition.
inline constexpr std::string_view kCelEnv =
    "internal error: failed to create cel environment, err: %v";
// The error comes first and the condition last, so a long condition does not push the reason out
// of sight. kCelEval keeps the same order.
inline constexpr std::string_view kCelCompile =
    "failed to compile, err: %s, please check the following condition: %s";
inline constexpr std::string_view kCelProgram =
    "internal error: failed to create cel program, err: %v";
inline constexpr std::string_view kCelEval =
    "failed to evaluate, err: %s, please check the following condition: %s";
inline constexpr std::string_view kNotBool =
    "does not return a bool, please check the following condition: %s";
inline constexpr std::string_view kSourceTypeInvalid = "%q is not valid, valid options are %q";
inline constexpr std::string_view kCustomNeedsOverride =
    "%q should have at least one source field override";
inline constexpr std::string_view kSourceFieldRequired =
    "%q is required for target source type: %q";
// Takes the rejected field, the target source type and the valid options, in that order; all three
// use %q, so the format string does not reveal a mix-up.
inline constexpr std::string_view kSourceFieldNotEligible =
    "%q is not eligible for target source type: %q, valid options are %q";
inline constexpr std::string_view kInvalidExpression = "%q is not a valid expression, err: %v";
inline constexpr std::string_view kNoTransformations =
    "log transform node can not be defined without at least one transformation defined";
inline constexpr std::string_view kFieldPathRedefined =
    "in field_paths can not be redefined for log transform nodes";
inline constexpr std::string_view kUnsupportedOperation =
    "field_path defines the operation %s which is not supported";
inline constexpr std::string_view kProtectedField =
    "field can not edit or delete protected fields: %s and %s";

// Aggregating processors.
inline constexpr std::string_view kGroupByInvalid =
    "expression no. %d, %q is not a valid expression, err: %v";
// Reported together with kMultipleOfInterval by ValidateRuleCommon. Each text quotes the other
// setting's value: this one appears under interval and shows the retention.
inline constexpr std::string_view kFactorOfRetention = "must be a factor of retention: %v";
inline constexpr std::string_view kMultipleOfInterval = "must be a multiple of interval: %v";
inline constexpr std::string_view kNamedGroupsOnly = "%q must contain named capture groups only";
// Uses %s rather than %v, so the caller turns the duration into text with FormatDuration first.
inline constexpr std::string_view kIntervalAtLeast = "must be greater than or equal to %s";
// The group number comes first, then the pattern. The exemption of the first group matches the
// loop in ValidateLogToMetricNode, which starts at index 2.
inline constexpr std::string_view kUnnamedGroup =
    "capture group no. %d in pattern %s is unnamed, only first group can be unnamed";
inline constexpr std::string_view kInvalidStatType = "invalid stat type: %q";
// Names the dimension because all rules of a node are reported under the single key
// value_adjustment_rules. The kGroupAdjustment texts need no name, since their key already holds
// the group's index.
inline constexpr std::string_view kAdjustmentWithoutValue =
    "value adjustment rule for dimension: %q does not include 'value' as variable";
inline constexpr std::string_view kAdjustmentInvalid =
    "value adjustment rule for dimension: %q is not a valid expression, err: %v";
inline constexpr std::string_view kGroupAdjustmentWithoutValue = "must include 'value' as variable";
inline constexpr std::string_view kGroupAdjustmentInvalid = "is not a valid expression, err: %v";
inline constexpr std::string_view kDimensionRequired = "dimension name is required";
inline constexpr std::string_view kReservedDimension =
    "invalid dimension: %s is a reserved word for InfluxDB";
inline constexpr std::string_view kDimensionWithoutGroup =
    "dimension: %s must have a corresponding named group in regex";
// The minimum is written into the text, while ValidateLogToPatternNode compares against
// std::chrono::minutes(1). The two have to change together.
inline constexpr std::string_view kRetirePeriod = "invalid value %s, minimum allowed is 1m";

// Outputs.
inline constexpr std::string_view kCloudIDWithAddress = "cannot be defined if address is defined";
inline constexpr std::string_view kAddressWithCloudID = "cannot be defined if cloud_id is defined";
inline constexpr std::string_view kCloudIDFormat = "must be in base64 encoding format";
inline constexpr std::string_view kCloudIDRequired = "is required if address is not defined";
inline constexpr std::string_view kAddressRequired = "is required if cloud_id is not defined";
// Fits user or password, while kRegionWithCredentials states the same conflict from the side of
// region.
inline constexpr std::string_view kWithRegion = "cannot be defined if region is defined";
inline constexpr std::string_view kRegionWithCredentials =
    "cannot be defined if user or password is defined";
inline constexpr std::string_view kArchiveFeature =
    "only supports 'archive'. Or simply leave it empty";
inline constexpr std::string_view kPrefixNoNumber =
    "given path prefix field: %q in number: %d is invalid. It should have a number after 'Minute'";
inline constexpr std::string_view kPrefixBadNumber =
    "given path prefix field: %q in number: %d is invalid. It should have a number prior 'Minute'";
inline constexpr std::string_view kPrefixZeroMinutes =
    "given path prefix field: %q in number: %d is invalid. The number of minutes should be "
    "greater than 0";
inline constexpr std::string_view kPrefixNotDivisor =
    "given path prefix field: %q in number: %d is invalid. %d should be a multiple of 60";
// The parts in angle brackets are literal text for the user, not placeholders; only the field and
// its number are filled in. The list is written by hand and does not follow the accepted names by
// itself. Adjacent literals are joined without a separator, so the space that ends each piece is
// needed.
inline constexpr std::string_view kPrefixNotMember =
    "given path prefix field: %q in number: %d is invalid. It should be the member of [Year, "
    "Month, Day, Hour, <any number> Minute, tag, host, ecs_cluster, ecs_container_name, "
    "ecs_task_family, ecs_task_version, k8s_namespace, k8s_controller_kind, "
    "k8s_controller_logical_name, k8s_pod_name, k8s_container_name, k8s_container_image, "
    "docker_container_name, docker_image_name, OtherTags.<any string>, LogFields.<any string>]";
// The count from the order comes first and the count of template variables in the format second.
// Both are %d, so their position alone tells them apart.
inline constexpr std::string_view kPrefixCount =
    "given path prefix order has %d fields whilst format has %d template variables in it, these "
    "numbers should match";
inline constexpr std::string_view kLegacyOnly = "only supported when legacy formatting is used";
inline constexpr std::string_view kReservedTag =
    "%s is used by agent and not allowed to be used in custom tags";
// Takes the tag's name and then the error found in its value, which is checked as a template.
inline constexpr std::string_view kTagTemplate = "template with custom tag: %s has error: %v";

}  // namespace fq::config::v3::msg
