// The texts of the workflow document's loading and validation errors and of its getters' log
// lines. Users compare them and tools read them, so each is written once, here, as the agent
// has always worded it (misspellings included).
#pragma once

#include <string_view>

namespace fq::config::v2::msg {

using M = std::string_view;

// ---- loading, write-back, imports -----------------------------------------------------------
inline constexpr M kReplaceEnvFailed = "replace environment failed, err: %v";
// The verb takes the cause, so users read this prefix followed by the decoder's own words.
inline constexpr M kUnmarshalFailed = "failed to unmarshal config content, err: %v";
// The argument is the type that was found; the expected one is fixed in the text.
inline constexpr M kNotV2 = "this is not a v2 config, config type is %s";
// One text covers two empty fields and does not say which it was, so the import number is what
// leads the user to the entry.
inline constexpr M kImportNoID =
    "import no. %d cannot be imported: its conf_id or pack_id is empty";
inline constexpr M kImportNoName = "import no. %d cannot be imported: its name is empty";
// Numbers just the import being refused. Neither the shared name nor the import it collides with
// is shown.
inline constexpr M kImportSameName =
    "import no. %d cannot be imported: another import with same name already exists";
// Prefixes clash separately from names, so two imports with different names can still end up here.
inline constexpr M kImportSamePrefix =
    "import no. %d cannot be imported: another import with same prefix already exists";

// ---- templating -----------------------------------------------------------------------------
inline constexpr M kParseTemplate = "unable to parse template, err: %v";
// A template can parse and still fail while it runs, so this stage has its own text beside
// kParseTemplate.
inline constexpr M kApplyTemplate = "unable to apply template, err: %v";
// The double braces are shown to the user as they stand. They need no escaping, because in a
// format text the percent sign is what starts a verb.
inline constexpr M kEnvMissingName =
    "missing required variable name argument. Hint: {{ Env \"VAR_NAME\" }}";
// Twin of the Env hint, differing just in the function name; a change of wording in one belongs in
// the other too.
inline constexpr M kParamMissingName =
    "missing required variable name argument. Hint: {{ Param \"VAR_NAME\" }}";
// With %v a value of any type can be printed, so a number passed where a name belongs still reads
// well: "invalid variable name 5".
inline constexpr M kInvalidVariableName = "invalid variable name %v";
inline constexpr M kInvalidDefault =
    "invalid default value %v. Hint: {{ Env \"VAR_NAME\" \"default value\"}}";
inline constexpr M kWrongArgument = "wrong argument";
// Names both functions in its hint, so the text fits whichever of the two lacked its argument.
inline constexpr M kDummyMissingName =
    "missing required variable name argument: Hint: {{ Env|Param \"VAR_NAME\" }}";
// The dot is part of the text, so the reference has to be passed without its leading dot: "a.b"
// prints as ".a.b".
inline constexpr M kReferenceBothWays =
    "the reference .%s is used both as a field and with index, which cannot be kept as written";

// ---- agent settings: getters ----------------------------------------------------------------
inline constexpr M kMaxFilesSet = "maxFilePerGlobPath set to %d by FQ_MAX_FILES_PER_GLOB_PATH";
// Takes the raw variable text, then the parse error. %q puts quotes around the value, which makes
// an empty or blank-padded setting visible. The default 100 is written into the text, so it must
// be edited together with the value it describes.
inline constexpr M kMaxFilesInvalid =
    "FQ_MAX_FILES_PER_GLOB_PATH=%q is invalid due to err: %v. Default value will be used: 100";
// A text such as "-5" is a well-formed number, so there is no parse error to show and the raw
// value is the one argument.
inline constexpr M kMaxFilesNegative =
    "FQ_MAX_FILES_PER_GLOB_PATH=%q cannot be negative, default value will be used: 100";
// The "set" lines report the value that was accepted, while the "invalid" lines report the raw
// text together with the error.
inline constexpr M kForgetSet = "forgetFileAfter is set to %s by FQ_FORGET_FILE_AFTER";
inline constexpr M kForgetInvalid =
    "FQ_FORGET_FILE_AFTER=%s is invalid due to err: %v. Default interval will be used: 1h";
inline constexpr M kTotalSeekSet = "totalSeekCapacity set to %v by FQ_TOTAL_SEEK_CAPACITY";
// The 5MB here belongs to the total capacity, and the text for a single seek below names 4MB. The
// two lines are otherwise alike and easy to mix up.
inline constexpr M kTotalSeekInvalid =
    "FQ_TOTAL_SEEK_CAPACITY=%s is invalid due to err: %v. Default size will be used: 5MB";
inline constexpr M kMaxSeekSet = "maxSeekSize set to %v by FQ_MAX_SEEK_SIZE";
inline constexpr M kMaxSeekInvalid =
    "FQ_MAX_SEEK_SIZE=%s is invalid due to err: %v. Default size will be used: 4MB";
// Adjacent literals are joined with nothing between them, so a piece that runs on must end in a
// blank, as "specified by " does. The same goes for each split text below.
inline constexpr M kDiscoverySet =
    "Agent will use custom source discovery interval %v as specified by "
    "FQ_SOURCE_DISCOVERY_INTERVAL env var";
// The fallback of 5s is fixed wording, not an argument; the two verbs take the raw value and the
// error.
inline constexpr M kDiscoveryInvalid =
    "FQ_SOURCE_DISCOVERY_INTERVAL=%q is invalid due to err: %v. Default interval will be used: 5s";
inline constexpr M kTailerBufferSet =
    "file tailer buffsize is set to %d by FQ_FILE_TAILER_BUFFER_SIZE";
inline constexpr M kTailerBufferInvalid =
    "FQ_FILE_TAILER_BUFFER_SIZE=%q is invalid due to err: %v. Default size will be used: 1000";
// The wording refuses negative sizes and says nothing against 0. Like the other negative-value
// lines it has one verb, for the raw text.
inline constexpr M kTailerBufferNegative =
    "FQ_FILE_TAILER_BUFFER_SIZE=%q cannot be negative, default size will be used: 1000";
inline constexpr M kRouterBufferSet =
    "router per source buffsize is set to %d by FQ_ROUTER_PER_SRC_BUFFER_SIZE";
inline constexpr M kRouterBufferInvalid =
    "FQ_ROUTER_PER_SRC_BUFFER_SIZE=%q is invalid due to err: %v. Default size will be used: 1000";
// Router and tailer both name 1000, but each text spells it out for itself, so changing one
// default means editing just its own lines.
inline constexpr M kRouterBufferNegative =
    "FQ_ROUTER_PER_SRC_BUFFER_SIZE=%q cannot be negative, default size will be used: 1000";
inline constexpr M kArchiveFlushSet =
    "archiveFlushInterval is set to %s by FQ_ARCHIVE_FLUSH_INTERVAL";
// Takes the raw text and the error; the 30m fallback is spelled out.
inline constexpr M kArchiveFlushInvalid =
    "FQ_ARCHIVE_FLUSH_INTERVAL=%s is invalid due to err: %v. Default interval will be used: 30m";
inline constexpr M kArchiveLimitSet =
    "archiveMaxByteLimit is set to %s by FQ_ARCHIVE_MAX_BYTE_LIMIT";
// For a size that cannot be parsed: raw text first, error second. A size that parses but is too
// big has the next text.
inline constexpr M kArchiveLimitInvalid =
    "FQ_ARCHIVE_MAX_BYTE_LIMIT=%s is invalid due to err: %v. Default size will be used: 16MiB";
// There is no error to pass here, just the raw text: "20MiB" prints in front of the > sign. The
// limit doubles as the fallback, so changing it means changing two numbers in this one line.
inline constexpr M kArchiveLimitTooLarge =
    "FQ_ARCHIVE_MAX_BYTE_LIMIT=%s > 16Mib. Default size will be used: 16MiB";
inline constexpr M kEvictionSet =
    "sourceDetectionEvictionPeriod is set to %s by FQ_SOURCE_DETECTION_EVICTION_PERIOD";
// The quoted 15m sits across the break between the two literals, so a search for "be used: 15m" in
// the source does not find it.
inline constexpr M kEvictionInvalid =
    "FQ_SOURCE_DETECTION_EVICTION_PERIOD=%s is invalid due to err: %v. Default duration will be "
    "used: 15m";
inline constexpr M kCustomTags = "Custom tags to be used for outgoing data: %v";
inline constexpr M kBadGracePeriod = "Invalid input as grace period %s err: %v";
inline constexpr M kBadSizeString = "Failed to parse size string %d err: %v";
// Expects the expiry text, the workflow and the error, in that order. The first two verbs are both
// %s, so a swap would still format but blame the wrong thing.
inline constexpr M kBadExpiresIn = "Failed to parse expires_in %s feature, workflow %s, err: %v";

// ---- agent settings: checks -----------------------------------------------------------------
inline constexpr M kBadCaptureFlushMode = "capture flush mode %s is not valid";
inline constexpr M kBadFallbackMode = "fallback mode %s is not valid";
// The label comes first and the group that refers to it second.
inline constexpr M kUndefinedGroupLabel = "undefined label %s in label group %s";
// Takes just the period. The log line kBadGracePeriod, which also concerns a grace period, takes
// the parse error as well.
inline constexpr M kBadGracePeriodSetting = "grace period %s is not valid";
inline constexpr M kNegativeCaptureDuration = "anomaly capture duration %s should be positive";
// Has no verb, so it is used without arguments.
inline constexpr M kCenteredWithoutDuration =
    "anomaly capture duration should be set in order to make anomaly captures to be time "
    "sensitive";
// Concerns a flush interval given without a path. kCursorPathNeeded is the other half: CheckFile
// adds it when a file input turns the cursor on and no path is set.
inline constexpr M kCursorFlushWithoutPath =
    "persisting cursor setting should include path when flush_interval is set";

// ---- API key --------------------------------------------------------------------------------
inline constexpr M kBadAPIToken = "invalid api token format: %s";
// The same words Windows uses for a missing file or registry key, full stop included.
inline constexpr M kRegistryNotFound = "The system cannot find the file specified.";

// ---- struct validation ----------------------------------------------------------------------
inline constexpr M kFieldRequired = "%s field of %s is required.";
// The pattern is printed with %s between backticks rather than with %q, which would double its
// backslashes: \d stays \d.
inline constexpr M kFieldBadRegex =
    "%s field of %s does not have a valid regex. Given invalid regex is: `%s`.";
// Takes the field name alone, whereas kFieldRequired also takes the name of what the field belongs
// to.
inline constexpr M kFieldRequiredIf = "%s is a required field";

// ---- whole document -------------------------------------------------------------------------
inline constexpr M kDuplicateOutput =
    "all outputs (streams, archives and triggers) must have unique names. Found duplicate: %s";
// Arguments are input, processor and workflow. All three are quoted, so an empty or blank-padded
// name stands out in the sentence.
inline constexpr M kDuplicatePair =
    "duplicate (input: %q, processor: %q) pair found on workflow %q. This is not allowed. Remove "
    "any duplicate inputs/processors by re-arranging your workflows to have unique "
    "input-processor pairs";
// The upper limit comes first and the reporting frequency it goes with second.
inline constexpr M kIgnoreAfterTooLong =
    "field error, ignore_after cannot be greater than %s for cluster reporting frequency %s";

// ---- processing rules -----------------------------------------------------------------------
inline constexpr M kRegexRuleFailed = "failed to validate regex rule with name %q, err: %s";
// The rule texts of this group are wrappers: the rule's name, then the inner error at the end, so
// a detail such as kInvalidRegexp can follow "err:" and the line still reads in one piece.
inline constexpr M kRatioRuleFailed = "failed to validate ratio rule with name %q, err: %s";
inline constexpr M kTraceRuleFailed = "failed to validate trace rule with name %q, err: %s";
inline constexpr M kTopKRuleFailed = "failed to validate top K rule with name %q, err: %s";
inline constexpr M kAnomalyRuleFailed = "failed to validate anomaly rule with name %q, err: %s";
// Thanks to %q an empty name prints as "" instead of vanishing.
inline constexpr M kInvalidName = "invalid name: %q";
// Takes rule, field and value. %f expects a floating-point number and prints six decimals, so -1
// appears as -1.000000.
inline constexpr M kThresholdNegative = "Rule: %s - %s should be >= 0. Found: %f";
// Square brackets mark a closed range: 0 and 100 are inside, and 100.5 is reported as 100.500000.
inline constexpr M kThresholdPercentage = "Rule: %s - %s should be between [0, 100]. Found: %f";
inline constexpr M kUnknownThresholdField = "Rule: %s has unknown trigger threshold field %s";
// Interval, retention, rule: the rule's name is last here, while the threshold texts above start
// with it.
inline constexpr M kIntervalNotMultiplier =
    "interval %v must be exact multiplier of retention %v in rule %s";
inline constexpr M kReservedDimension =
    "rule %s has invalid dimension: %q is a reserved word for InfluxDB";
// The maximum of 100 is fixed in the text, and the argument is the value that was asked for, for
// example 101.
inline constexpr M kDimensionLimit =
    "dimension_number_limit %d is greater than maximum allowed limit 100";
inline constexpr M kInvalidRegexp = "invalid regexp pattern %v";
// The empty quotes are literal characters, so nothing is passed.
inline constexpr M kEmptyDimension = "invalid dimension group name \"\"";
// A dimension "svc" needs a group of that name in the pattern, such as (?P<svc>...).
inline constexpr M kDimensionWithoutGroup =
    "dimension %s does not have a corresponding named group in regex";
// The number tells which group is unnamed. By this rule a leading (\d+) is fine, while a second
// group without a name is refused.
inline constexpr M kUnnamedGroup =
    "capture group %d in pattern is unnamed, only first group can be unnamed";
inline constexpr M kInvalidStatType = "invalid stat type %s";
inline constexpr M kGroupsNeedAttributes =
    "dimensions_as_attribute must be enabled in order to use dimensions group";
inline constexpr M kUnknownAttribute = "attribute %s does not exist in the list of dimensions";
// The operators are plain characters in the text. A percent sign added to this list would have to
// be doubled, or it would be read as a verb.
inline constexpr M kAdjustmentOperator =
    "value adjustment rule for %s only supports '*', '/', '+' and '-'";
// %T prints the type of its argument, not the value, so the operand itself has to be passed rather
// than its text form.
inline constexpr M kAdjustmentOperand =
    "value adjustment rule for %s currently only supports float and integer operands, but given "
    "%T";
inline constexpr M kSamePatterns = "the StartPattern must be different from the FinishPattern";
// Both ends belong to the range, so 0 and 100000 are valid by this wording and 100001 is not.
inline constexpr M kBadK = "invalid k value %d. k must be between [0, 100000]";
inline constexpr M kAnomalyInterval =
    "interval is not supported for anomaly rule because it takes snapshot of all "
    "system/docker/k8s stats in the workflow every minute";
inline constexpr M kAnomalyMetricName = "metric name must be non-empty";
// States the 30s floor but not the value found, as it has no verb. The cluster texts that follow
// do the same.
inline constexpr M kClusterFrequency =
    "invalid reporting_frequency parameter for cluster, not allowed to less than 30s";
// Zero is refused here, while for kClusterSamples below zero is still allowed.
inline constexpr M kClusterCount =
    "invalid num_of_clusters parameter for cluster, only allowed to bigger than 0";
inline constexpr M kClusterSamples =
    "invalid samples_per_cluster parameter for cluster, not allowed to less than 0";
inline constexpr M kClusterRetention =
    "invalid retention parameter for cluster, not allowed tp less than 1m";
inline constexpr M kClusterThrottle =
    "invalid throttle_limit_per_sec parameter for cluster,  not allowed to less than 0";
inline constexpr M kDuplicateProcessor = "duplicate processor found: %s";
// The last two arguments are the interval found and the minimum, in that order, so that the
// comparison reads true: "10s < 1m0s". Swapped, the message would contradict itself.
inline constexpr M kIntervalTooShort =
    "interval for processor %s is lower than minimum allowed: %v < %v";
// The required one minute is fixed in the text; the arguments are the processor and the interval
// it has.
inline constexpr M kPrometheusInterval =
    "interval for processor %s cannot be %v. Since rule metrics are exposed for Prometheus to "
    "scrape (via rule_metrics_prom_stats_enabled) all regex processors reporting in Prometheus "
    "must have 1 minute default interval";
inline constexpr M kReservedProcessor = "invalid processor name, %s is a reserved name";
// An example of such a pair is "cpu" and "cpu_load", where the first name begins the second.
inline constexpr M kPrefixProcessor =
    "a processor name must not be a prefix of another processor to avoid metric name overlap. "
    "Found %q and %q";

// ---- thresholds -----------------------------------------------------------------------------
inline constexpr M kThresholdType = "threshold %s has invalid type %q. Allowed ones: %v";
// Condition texts name the condition first and its threshold second. A name pattern is refused
// just because the threshold has several conditions; a threshold without them may use one.
inline constexpr M kConditionPattern =
    "threshold condition %v of threshold %s use metric_name_pattern; multi conditions of "
    "threshold doesn't support metric name pattern";
inline constexpr M kConditionMetricName =
    "threshold condition %v of threshold %s must have metric_name";
inline constexpr M kConditionConsecutive =
    "threshold condition %v of threshold %s has invalid consecutive limit. Cannot be negative";
// The allowed operators are passed in as the last argument, so the text stays right when that list
// grows.
inline constexpr M kConditionOperator =
    "threshold condition %v of threshold %s has invalid operator %q. Allowed ones: %v";
// Forms a pair with kThresholdNoName: both fields set gives this text, neither set gives the
// other, and exactly one is correct.
inline constexpr M kThresholdBothNames =
    "threshold %s can only have one of metric_name or metric_name_pattern";
inline constexpr M kThresholdNoName =
    "threshold %s must have one of metric_name or metric_name_pattern";
inline constexpr M kThresholdBadPattern =
    "threshold %s has invalid metric_name_pattern %q, err: %v";
inline constexpr M kThresholdConsecutive =
    "threshold %s has invalid consecutive limit. Cannot be negative";
// Same wording as kConditionOperator without the leading condition, so it takes three arguments
// instead of four.
inline constexpr M kThresholdOperator = "threshold %s has invalid operator %q. Allowed ones: %v";
inline constexpr M kThresholdInterval =
    "threshold %s has invalid interval. Interval are only supported for multi-conditions threshold";
inline constexpr M kDuplicateThreshold = "duplicate threshold found: %s";

// ---- filters --------------------------------------------------------------------------------
inline constexpr M kFilterDefined = "filter %q is already defined";
inline constexpr M kRegexFilterPattern = "regex filter %q has invalid pattern, err: %v";
// A rule may name a predefined pattern or bring its own; this text is for a rule that does
// neither.
inline constexpr M kMaskNoPattern =
    "mask filter %q has rule without a predefined pattern or a custom pattern definition";
// Filter, pattern, error. The pattern is printed unquoted, so its backslashes appear as the user
// wrote them.
inline constexpr M kMaskBadPattern = "mask filter %q has invalid regex pattern %s, err: %v";
inline constexpr M kMaskUnknownPredefined =
    "mask filter %q refers to unknown predefined pattern: %s";
// Together with kTimestampBoth this demands exactly one of pattern and from_json.
inline constexpr M kTimestampNeither = "timestamp filter %s should have pattern or from_json value";
inline constexpr M kTimestampBoth = "timestamp filter %s can have only pattern or from_json value";
inline constexpr M kTimestampBadPattern =
    "timestamp filter %s has invalid regex pattern %s, err: %v";
// One text for either missing field, so it does not tell which of path and format was left out.
inline constexpr M kTimestampPathFormat = "timestamp filter %s must have path and format";
inline constexpr M kTimestampDuplicatePath = "timestamp filter %s can not have duplicate path %s";
inline constexpr M kCombinationOperator =
    "filter combination %s has invalid operator %q. Allowed ones: %v";
// A buffered trace filter has three patterns, and each has a text of its own so that the user can
// tell which one failed to compile.
inline constexpr M kTraceFailurePattern =
    "buffered trace filter %q has invalid failure_pattern, err: %v";
inline constexpr M kTraceIDPattern =
    "buffered trace filter %q has invalid trace_id_pattern, err: %v";
inline constexpr M kTraceLatencyPattern =
    "buffered trace filter %q has invalid latency_pattern, err: %v";
// Two decimals are printed, so 0.5 shows as 0.50. The bound is exclusive: exactly 1 is not greater
// than 1.
inline constexpr M kTraceLatencyThreshold =
    "buffered trace filter %q has invalid latency threshold. Must be greater than 1 but found: "
    "%.2f";
// The rate is a fraction, not a percentage: 0.25 means a quarter, while 25 is out of range and
// prints as 25.000000.
inline constexpr M kTraceSampleRate =
    "buffered trace filter %q has invalid success_sample_rate. Must be between [0, 1] but found: "
    "%f";
// For a filter with no paths at all; the next text is for a path that is present but empty.
inline constexpr M kDropNoPaths = "drop json fields filter %q must have at least one field_path";
inline constexpr M kDropEmptyPath =
    "drop json fields filter %q is not allowed to have empty field_path";
inline constexpr M kAttributeNoKey = "attribute filter %q must have key set";
// Value and pattern exclude each other and one of them is needed, hence this text for neither and
// the next for both.
inline constexpr M kAttributeNeither = "attribute filter %q must have either value or pattern set";
inline constexpr M kAttributeBoth = "attribute filter %q can only have either value or pattern set";
inline constexpr M kAttributeBadPattern = "attribute filter %q has invalid pattern, err: %v";
inline constexpr M kExtractNoPath = "json field extraction filter %q must have field_path set";
inline constexpr M kLevelBadPattern = "log-level-detector filter %q has invalid pattern, err: %v";
// Takes the filter and the number of groups found. "(INFO|WARN)" has one group and is within the
// limit, "(a)(b)" has two and is not.
inline constexpr M kLevelGroups =
    "log-level-detector filter %q is having %d capture groups. This filter only support at most "
    "1 capture group per regex";
inline constexpr M kOTLPEmptyPath = "buffered otlp trace processor %q has empty failure path";
// The part in angle brackets is literal text telling the user what to fill in, not a place for an
// argument.
inline constexpr M kOTLPAttributes =
    "buffered otlp trace processor %q should have exactly attributes.<attribute name> for "
    "attribute capturing";
inline constexpr M kOTLPField = "buffered otlp trace processor %q does not support field %s";
inline constexpr M kOTLPValuePattern =
    "buffered otlp trace processor %q has invalid failure_value_pattern, err: %v";
// Same closed range as for the buffered trace filter, but the processor is named differently, so
// the two texts are kept apart.
inline constexpr M kOTLPSampleRate =
    "buffered otlp trace processor %q has invalid success_sample_rate. Must be between [0, 1] "
    "but found: %f";
inline constexpr M kAPMSeparator = "buffered elastic apm processor %q has empty payload separator";
inline constexpr M kAPMEmptyPath = "buffered elastic apm processor %q has empty failure path";
inline constexpr M kAPMValuePattern =
    "buffered elastic apm processor %q has invalid failure_value_pattern, err: %v";
inline constexpr M kAPMSampleRate =
    "buffered elastic apm processor %q has invalid success_sample_rate. Must be between [0, 1] "
    "but found: %f";
inline constexpr M kFilterTypeUnsupported = "filter type %s is not supported";
// The missing filter comes first, the combination filter second. The order of definition counts: a
// filter written below the combination that names it is treated as not found.
inline constexpr M kConditionFilterMissing =
    "cannot find filter with name %s, make sure this filter is defined above combination filter "
    "%s; filters are validated in the order they are defined in config";
// Texts about a condition start with its number and the combination filter's name. What follows
// matches the text for a standalone filter with the same fault, so the later arguments keep their
// order.
inline constexpr M kConditionBoth =
    "condition %d of combination filter %s can only be defined as either filter_name or an "
    "in-line filter, cannot be both";
// Counterpart of kConditionBoth: a condition needs a filter name or an in-line filter, and exactly
// one of them.
inline constexpr M kConditionNeither =
    "condition %d of combination filter %s must be defined as either filter_name or an in-line "
    "filter";
inline constexpr M kConditionBadPattern =
    "condition %d of combination filter %s has invalid pattern, err: %v";
inline constexpr M kConditionMaskNoPattern =
    "condition %d of combination filter %s has rule without a predefined pattern or a custom "
    "pattern definition";
// Four arguments: condition number, filter, pattern, error. The two strings in the middle would
// swap without any formatting trouble.
inline constexpr M kConditionMaskBadPattern =
    "condition %d of combination filter %s has invalid regex pattern %s, err: %v";
inline constexpr M kConditionMaskUnknown =
    "condition %d of combination filter %s refers to unknown predefined pattern: %s";
inline constexpr M kConditionTraceFailure =
    "condition %d of combination filter %s has invalid failure_pattern, err: %v";
inline constexpr M kConditionTraceID =
    "condition %d of combination filter %s has invalid trace_id_pattern, err: %v";
inline constexpr M kConditionTraceLatency =
    "condition %d of combination filter %s has invalid latency_pattern, err: %v";
// Prints two decimals, like the standalone filter's latency text.
inline constexpr M kConditionTraceThreshold =
    "condition %d of combination filter %s has invalid latency threshold. Must be greater than 1 "
    "but found: %.2f";
// The break falls inside the range, so the blank after the comma at the end of the first piece is
// what makes it read "[0, 1]".
inline constexpr M kConditionTraceSampleRate =
    "condition %d of combination filter %s has invalid success_sample_rate. Must be between [0, "
    "1] but found: %f";
inline constexpr M kConditionNoKey = "condition %d of combination filter %s must have key set";
inline constexpr M kConditionAttributeNeither =
    "condition %d of combination filter %s  must have either value or pattern set";
inline constexpr M kConditionAttributeBoth =
    "condition %d of combination filter %s can only have either value or pattern set";
inline constexpr M kConditionNoFieldPath =
    "condition %d of combination filter %s must have field_path set";
// The second argument says where the filter was used and has to read well after "in", as "file
// input" does.
inline constexpr M kFilterRepeated = "filter %q is repeated unnecessarily in %s";
// Ends with the names that are defined, which lets the user spot a misspelt reference at once.
inline constexpr M kFilterUndefined =
    "filter %q referred in %s is not defined in the config. Defined filters: %v";
// Filter, place of use, filter type: the place stands between the two facts about the filter.
inline constexpr M kFilterSourceLevelOnly =
    "filter %s referred in %s with type %s can only be defined as a source level filter";
// The quoted argument is a filter type, not the name of a filter.
inline constexpr M kAutoLogLevel =
    "%q filter type is not allowed to use since auto log level detector is enabled";
inline constexpr M kBadFailureBehavior =
    "dynamic enrichment has invalid failure_behavior %s. Allowed ones: %v";
inline constexpr M kFieldNameTwice = "field_name %s used more than once in enrichments";
inline constexpr M kReservedFieldName = "field_name %s is a reserved keyword";
// Forms a pair with kPatternOrJSONPathNeither, so that each enrichment field has exactly one way
// to get its value.
inline constexpr M kPatternOrJSONPathBoth =
    "field_name %s can only have one of pattern or json_path";
inline constexpr M kPatternOrJSONPathNeither =
    "field_name %s must have one of pattern or json_path";
// The path is the first argument and the field name the second, the reverse of the neighbouring
// texts, which open with the field name.
inline constexpr M kJSONPathWildcard =
    "fetching all indexes using [*] is not supported for enrichment, please check the following "
    "json_path %s of field_name %s";
inline constexpr M kUnknownTransformer = "unknown transformer type %s";
inline constexpr M kEmptySource = "empty source is not allowed";
inline constexpr M kRuleMetricsOriginalTimestamp =
    "field error, report_with_original_timestamp cannot be used for rule_metrics";
// For a value that is present but not positive; a missing one has the text kIgnoreAfterNeeded.
inline constexpr M kIgnoreAfterPositive =
    "field value error, ignore_after need to be set to a positive value";
inline constexpr M kIgnoreAfterNeeded = "field value error, ignore_after need to be set";

// ---- inputs ---------------------------------------------------------------------------------
inline constexpr M kPortProtocol = "protocol %s is not support by port inputs";
// ValidateInputs adds this when the interval counts zero. The quoted durations are sample values
// for the user.
inline constexpr M kExecInterval = "exec input interval field is required, e.g. '1m','5s' or '1h'";
inline constexpr M kDemoErrorInterval = "error interval field is required, e.g. '1ms','1s' or '1m'";
inline constexpr M kDemoSpeed = "speed field is required, e.g. '1ms','1s' or '1m'";
// Here tcp, http and https are accepted, while for kPortProtocol it is tcp and udp. Both compare
// exactly, so "TCP" is refused.
inline constexpr M kFQPortProtocol = "protocol %s is not support by fqport input";
// Not an error but a name: InputChecks fills in the labels and passes the result on to the source
// detection check. The file, kafka and pubsub names work the same way, so each must keep its
// single verb.
inline constexpr M kFQPortName = "fq port input with label(s) %q";
// A timeout of zero passes the check.
inline constexpr M kReadTimeoutNegative = "readTimeout is not allowed to be a negative value";
inline constexpr M kFQPortSchema = "schema %s is not supported by fqport input";
inline constexpr M kHTTPWithTLS =
    "http protocol is not allowed since tls configurations is provided";
inline constexpr M kEventHubEndpoint = "eventhub input must have Endpoint";
inline constexpr M kEventHubEntityPath = "eventhub input must have EntityPath";
// What the text calls EPH mode is, in CheckEventHub, an empty list of partition IDs. The three
// storage texts apply to that case alone.
inline constexpr M kEventHubAccountKey =
    "eventhub storage account key must be non-empty when EPH mode is enabled";
inline constexpr M kEventHubAccountName =
    "eventhub storage account name must be non-empty when EPH mode is enabled";
inline constexpr M kEventHubContainer =
    "eventhub storage container name must be non-empty when EPH mode is enabled";
// The opposite case: partition IDs are listed, so a local checkpoint directory takes the place of
// the storage account.
inline constexpr M kEventHubCheckpoint =
    "eventhub checkpoint directory must be non-empty when custom partitions mode is enabled";
inline constexpr M kKafkaEndpoint = "kafka input must have Endpoint";
inline constexpr M kKafkaTopic = "kafka input must have Topic";
inline constexpr M kKafkaName = "kafka input with label(s) %q";
inline constexpr M kFileName = "file input with label(s) %q";
// Added for each file input that wants the cursor, so several such inputs repeat the same text.
inline constexpr M kCursorPathNeeded =
    "'persisting_cursor_settings' path field should be defined in order to activate persisting "
    "cursor";
// The number counts from 1. A second pattern of "[" is reported as no. 2 with the pattern in
// quotes and the compile error last.
inline constexpr M kBadExclude = "failed to compile exclude pattern no. %d: %q, err: %v";
inline constexpr M kPreserveTimestamp =
    "if preserve_original_k8s_timestamp is enabled then not allowed to enable "
    "auto_detect_line_pattern or boost_stacktrace_detection";
// This and kS3Secret come up just when no role is configured; with a role the keys may stay empty.
inline constexpr M kS3KeyID = "s3-sqs input must have AWS access key ID";
inline constexpr M kS3Secret = "s3-sqs input must have AWS access secret";
inline constexpr M kS3Region = "s3-sqs input must have AWS region";
inline constexpr M kS3Queue = "s3-sqs input must have AWS SQS queue URL";
// An empty log type is accepted and does not lead here.
inline constexpr M kS3LogType = "s3-sqs input doesn't support log type %q";
inline constexpr M kCloudwatchGroup = "cloudwatch input must have log group";
// Shows the expression but not the reason it failed, unlike kBadExclude, which carries the compile
// error.
inline constexpr M kCloudwatchGroupRegex = "failed to compile log group name regex %q";
// For a name other than DescribeLogGroups, DescribeLogStreams and GetLogEvents; the text does not
// list them.
inline constexpr M kLimiterAPI = "not defined an api %q for rate limiter";
inline constexpr M kLimiterDuplicate = "duplicatie api name %q in rate limiters";
inline constexpr M kLimiterNoName = "rate limiter must have api name";
// Added for a limit below 1, so 0 is refused along with negative values.
inline constexpr M kLimiterLimit = "rate limiter limit value must have a positive value";
inline constexpr M kLimiterEvery = "rate limiter every period value must have a positive value";
inline constexpr M kPubSubProject = "pubsub input must have Project ID";
inline constexpr M kPubSubSub = "pubsub input must have Sub ID";
// Neither of the two was given; kPubSubBothKeys is for the case where both were.
inline constexpr M kPubSubNoKey = "either key or key path must be provided for pubsub input";
inline constexpr M kPubSubBothKeys = "only one key or key path must be provided for pubsub input";
inline constexpr M kPubSubName = "pubsub input with label(s) %q";
// The labels are printed without quotes, so for an input without labels the sentence simply ends
// after "input".
inline constexpr M kOTLPPort = "port is mandatory for otlp input %s";
inline constexpr M kOTLPDataType = "otlp input doesn't support data type %q";
inline constexpr M kNATSCluster = "nats input must have cluster URL";
inline constexpr M kNATSStream = "nats input must have stream name";
inline constexpr M kNATSSubject = "nats input must have subject";
// Needed in "distributed" mode, where it takes the place of the subject that "normal" mode
// requires.
inline constexpr M kNATSSubjectPrefix = "nats input must have subject prefix";
// Covers a missing count as well as one below 1, which is why the sentence states both demands.
inline constexpr M kNATSAgents =
    "nats input must have total agent count and it should be bigger than 0";
inline constexpr M kNATSSubjects =
    "nats input must have total subject count and it should be bigger than 0";
// With the mode left empty the message ends in "", which is how the user sees that nothing was
// set.
inline constexpr M kNATSMode = "nats input doesn't support mode %q";
inline constexpr M kNATSConsumerMode = "nats input doesn't support consumer mode %q";

// ---- source detection -----------------------------------------------------------------------
inline constexpr M kSourceLevelConflict =
    "one cannot use source level source detection filter with source improvised source "
    "detection for %s";
// The name fits in as built by kFileName and its like; the missing key follows in quotes.
inline constexpr M kSourceDetectionLacks = "source detection field of %s lacks %q";
// The namespace message has never had the blank after "of".
inline constexpr M kSourceDetectionLacksNamespace =
    "source detection field of%s lacks \"k8s_namespace\"";
inline constexpr M kSourceDetectionNoMapping =
    "source detection field of %s should include at least one field mapping\"";
// Three arguments: the type found, the supported ones, and the name of the input, which comes last
// here.
inline constexpr M kSourceDetectionType =
    "%q is not a supported source detection type. supported ones are: %s. Update %s accordingly";
// Pattern, then input name, then error; the pattern is unquoted to keep its backslashes single.
inline constexpr M kSourceDetectionRegex =
    "failed to compile %s as regex pattern for source detection field of %s, err: %v";
// The group must be called exactly "field", as in (?P<field>...). A pattern that compiles but has
// another group name ends up here.
inline constexpr M kSourceDetectionGroup =
    "failed to find named capture group 'field' in pattern %s for source detection field of %s";
// The supported modes are spelled out, so a new mode needs a change here, whereas
// kSourceDetectionType gets its list as an argument.
inline constexpr M kSourceDetectionMode =
    "%q is not a supported source detection processing mode. supported ones are: json, regex "
    "and attribute. Update %s accordingly";

// ---- outputs --------------------------------------------------------------------------------
inline constexpr M kDuplicateStream = "duplicate streaming output found: %s";
// Duplicates within one kind of output have their own texts; kDuplicateOutput speaks of names
// shared across streams, archives and triggers.
inline constexpr M kDuplicateArchive = "duplicate archive destination found: %s";
inline constexpr M kDuplicateTrigger = "duplicate trigger output found: %s";
inline constexpr M kReservedCustomTag =
    "%s is used by agent and it is not allowed to be used in custom tags";
inline constexpr M kCustomTagTemplate = "template with custom tag: %s has error %v";
inline constexpr M kInvalidFeatures = "output %s has invalid features %s";
inline constexpr M kUnknownStream = "unknown stream type %s";
// Names the full set of required fields without saying which one is missing, as do most stream
// texts below.
inline constexpr M kLoki = "endpoint, api_key and user are required for loki stream";
inline constexpr M kKafka = "endpoint, topic is required for kafka stream";
inline constexpr M kAzure = "endpoint, api key is required for azure stream";
inline constexpr M kAzureBaseType = "%s is not allowed as base type for azure stream";
inline constexpr M kCribl = "endpoint and token definition must be provided for cribl stream";
inline constexpr M kLogzio = "endpoint, token/metric token is required for logzio stream";
inline constexpr M kScalyr = "endpoint is required for scalyr stream";
inline constexpr M kSplunk = "endpoint, token is required for splunk stream";
inline constexpr M kFluentdHostPort =
    "host and port definition must be provided for fluentd stream";
// A fluentd stream is addressed by host and port, so an endpoint is refused here, while the port
// streams below may use one.
inline constexpr M kFluentdEndpoint = "not allowed to provide endpoint in fluentd stream";
inline constexpr M kFluentdPool = "pool size is not allowed to be a negative number for fluentd";
inline constexpr M kPortHostAndEndpoint =
    "not allowed to provide both host and endpoint in %s stream";
// Together with kPortHostAndEndpoint this asks for one form of address: a host with its port, or
// an endpoint.
inline constexpr M kPortTarget = "host, port or endpoint definition must be provided for %s stream";
// A port of 0 counts as not given.
inline constexpr M kPortNeedsPort =
    "port must be provided except 0 value when you define host for %s stream";
inline constexpr M kPortPool = "pool size is not allowed to be a negative number";
// Port number, stream type, stream name. 0 and 65536 are the nearest values outside the range.
inline constexpr M kStreamPortRange = "port %d is out of range 1-65535 for %s stream %s";
inline constexpr M kDatadog = "api key is required for datadog stream";
// Cloud ID and address list exclude each other, and kElasticTarget covers the case where neither
// is present.
inline constexpr M kElasticBoth =
    "not allowed to provide both cloud_id and address list in elastic stream";
inline constexpr M kElasticCloudID = "cloud_id should be in base64 encoding format";
inline constexpr M kElasticTarget = "cloud_id or address must be provided in elastic stream";
// Region and user credentials are alternatives, so a stream that sets both is refused.
inline constexpr M kElasticRegion =
    "not allowed to provide both region and username/password in elastic stream";
inline constexpr M kS3StreamBucket = "bucket must be provided to s3 streaming destination";
inline constexpr M kS3StreamRegion = "region must be provided to s3 streaming destination";
inline constexpr M kSignalFx = "endpoint, token is required for signalFx stream";
inline constexpr M kInfluxTarget = "token and/or endpoint is required for influxDB stream";
inline constexpr M kInfluxBucket = "bucket and/or organization is required for influxDB stream";
inline constexpr M kInfluxDB = "db is required for influxDB stream";
// The offending version is quoted, so an empty one is visible; the accepted spellings are fixed in
// the text.
inline constexpr M kInfluxVersion =
    "non valid version %q for influxDB stream, please use '1.x' or '2.x'";
inline constexpr M kNewRelic = "api key is required for newrelic stream";
// The account ID is not needed in general but becomes so once alerts are sent as events.
inline constexpr M kNewRelicAccount =
    "since send alert as event selected, account ID is required for newrelic stream";
inline constexpr M kSumoLogic = "endpoint is required for sumologic stream";
inline constexpr M kWavefront = "endpoint, token is required for wavefront stream";
inline constexpr M kDynatrace = "log endpoint/metric endpoint is required for dynatrace stream";
inline constexpr M kHoneycombKey = "api key is required for honeycomb stream";
inline constexpr M kHoneycombDataset = "dataset name is required for honeycomb stream";
inline constexpr M kDatasetSpaces = "dataset name cannot contain spaces";
// Automatic configuration leaves room for the region alone, so any other field next to it is a
// conflict.
inline constexpr M kCloudwatchAuto = "when auto configured is set, only region field can be set";
inline constexpr M kCloudwatchRequired = "region, group are required fields for cluster watcher";
// Prefix and name are alternatives; the next text but one line further is for a stream that has
// neither.
inline constexpr M kCloudwatchBothStreams =
    "both log stream prefix and log stream name can not be set at the same time";
inline constexpr M kCloudwatchStream = "either log stream prefix or log stream name is required";
inline constexpr M kAppDynamicsAccount = "global account name is required for appdynamics stream";
inline constexpr M kAppDynamicsKey = "api key is required for appdynamics stream";
inline constexpr M kAppDynamicsSchema = "dataset name is required for appdynamics stream";
inline constexpr M kOpenMetrics = "endpoint is required for OpenMetrics stream";
inline constexpr M kEventHubStream = "endpoint and token are required for EventHub stream";
inline constexpr M kArchiveFeatures =
    "s3 archive destination only supports 'features: archive'. Or simply leave it empty";
inline constexpr M kS3ArchiveBucket = "bucket must be provided to s3 archive destination";
inline constexpr M kS3ArchiveRegion = "region must be provided to s3 archive destination";
inline constexpr M kGCSBucket = "bucket must be provided to gcs archive destination";
inline constexpr M kGCSAccessKey = "hmac_access_key must be provided to gcs archive destination";
inline constexpr M kGCSSecret = "hmac_secret must be provided to gcs archive destination";
// The archive texts with a verb are shared and take the destination type, while s3 and gcs have
// wordings of their own above.
inline constexpr M kArchiveBucket = "bucket must be provided to %s archive destination";
inline constexpr M kArchiveEndpoint = "endpoint must be provided to %s archive destination";
inline constexpr M kArchiveAccessKey = "access key must be provided to %s archive destination";
inline constexpr M kArchiveSecretKey = "secret key must be provided to %s archive destination";
inline constexpr M kUnknownArchive = "unknown archive destination type %s";
inline constexpr M kArchiveEncoding = "given encoding %q is incorrect to %s archive destination";
// The compression comes first and the destination type second, the same order as in
// kArchiveEncoding.
inline constexpr M kArchiveCompression =
    "given compression %q is incorrect to %s archive destination";
// Takes the field and its position in the prefix.
inline constexpr M kPrefixNoNumber =
    "given path prefix field %q in number %d is incorrect. It should have a number prior 'Minute'";
// The third argument repeats the number of minutes. 15 is fine because 60 / 15 = 4 exactly, while
// 7 leaves a remainder of 4.
inline constexpr M kPrefixNotDivisor =
    "given path prefix field %q in number %d is incorrect. %d should divide 60 without any "
    "remainder";
// The list of members is part of the text, so a newly supported prefix field has to be added here
// by hand. The entries ending in <any string> stand for a whole family of names.
inline constexpr M kPrefixNotMember =
    "given path prefix field %q in number %d is incorrect. It should be the member of [Year, "
    "Month, Day, Hour, <any number> Minute, Tag, Host, ECSCluster, ECSContainerName, "
    "ECSTaskFamily, ECSTaskVersion, K8sNamespace, K8sControllerKind, K8sControllerLogicalName, "
    "K8sPodName, K8sContainerName, K8sContainerImage, DockerContainerName, DockerImageName, "
    "OtherTags.<any string>, LogFields.<any string>]";
// The first number counts the fields in the order, the second the variables in the format: 3
// fields against 2 variables would be reported as "3 fields" and "2 template variable".
inline constexpr M kPrefixCount =
    "given path prefix order has %d fields whilst format has %d template variable in it, these "
    "numbers should match";
inline constexpr M kMessageTemplateParse =
    "failed to parse message template for destination %q, err: %v";
// For a template that parsed but failed when run; the map item is shown as its key and value, both
// quoted.
inline constexpr M kMessageTemplateExecute =
    "invalid message template content map item %q:%q, err: %v";
inline constexpr M kTriggerTitle = "trigger %q has invalid title: %s. Error: %v";
// Trigger, field name, field value, error. Both middle arguments use %v, so the value need not be
// a string.
inline constexpr M kTriggerField = "trigger %q has invalid field %v: %v. Error: %v";
inline constexpr M kAdvancedParse =
    "failed to parse advanced content template for trigger %q, err: %v";
// Counterpart of kAdvancedParse for content that parses and then fails to execute.
inline constexpr M kAdvancedExecute = "invalid advanced content for trigger %q, err: %v";
// Header and payload values carry tokens: the value prints as kMasked.
inline constexpr M kTriggerPayload = "trigger %s has invalid payload field %q:%q, err: %v";
// Trigger, header key, value, error. The value slot is the one meant for kMasked, while the key is
// printed in clear so the user can find the header.
inline constexpr M kTriggerHeader = "trigger %s has invalid header value %q:%q, err: %v";
// An argument for other texts rather than a message. Its eight asterisks have a fixed length, so
// the output does not give away how long the hidden value is.
inline constexpr M kMasked = "********";

// ---- workflows ------------------------------------------------------------------------------
inline constexpr M kReservedWorkflow = "invalid workflow name, %s is a reserved name";
inline constexpr M kWorkflowName =
    "incorrect name for workflow %s, it can only contains alphanumerical characters (a-z and 0-9) "
    "or - (dash) or _ (underscore)";
inline constexpr M kProcessorUndefined = "processor %s in workflow %s is not defined";
// Processor first, workflow second, as in kProcessorUndefined.
inline constexpr M kProcessorTwice = "duplicate processor %s in workflow %s";
inline constexpr M kLabelUndefined = "undefined label %s in workflow %s";
inline constexpr M kNoInputLabels = "workflow %s has no input labels";
inline constexpr M kDestinationUndefined =
    "destination %s in workflow %s is not defined in streams/archives/triggers";
// Names both workflows, since either one could be the one to change.
inline constexpr M kTwoArchiveWorkflows =
    "there can be at most one workflow with archive destinations. Found archive destinations in "
    "workflows %s and %s";
inline constexpr M kThresholdUndefined = "undefined threshold %s in workflow %s";
// The argument is the workflow that already has the input, not the one being refused.
inline constexpr M kHealthTwice =
    "agent components health inputs can only be defined in single workflow. It is already "
    "defined in %s";
inline constexpr M kHeartbeatTwice =
    "agent heartbeat inputs can only be defined in single workflow. It is already defined in %s";
inline constexpr M kFilterUndefinedInWorkflow = "undefined filter %s in workflow %s";
// Conditions are defined once for the whole document and referred to by name, so this is about a
// reference without a definition; an empty name has its own text next.
inline constexpr M kConditionUndefined =
    "condition with name %s referenced in workflow %s, but not defined in workflow_conditions "
    "globally";
inline constexpr M kConditionEmptyName = "not allowed for empty condition name in workflow %s";
// Type, condition name, workflow: the type stands first here, ahead of the name it belongs to.
inline constexpr M kConditionType = "undefined condition type %s found for %s in workflow %s";
// A phrase rather than an error: it names a place in the document and fits texts with a "referred
// in %s" slot.
inline constexpr M kWorkflowReferrer = "workflow %s";
// Takes the compile error alone, so the pattern shows up just as far as the error itself quotes
// it. kExcludeCmd does the same for the exclude side.
inline constexpr M kIncludeCmd = "invalid include cmdline regex: %v";
inline constexpr M kExcludeCmd = "invalid exclude cmdline regex: %v";

}  // namespace fq::config::v2::msg
