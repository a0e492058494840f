// Filter definitions: one named log filter with its patterns compiled, references resolved and
// defaults applied, plus the timestamp, source-detection and late-arrival records they carry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/enrichment.h"
#include "fq/model/regex.h"

namespace fq::model {

using FilterDefType = std::string;
namespace filter_type {
inline constexpr std::string_view kRegex = "regex";
inline constexpr std::string_view kMask = "mask";
inline constexpr std::string_view kTimestamp = "timestamp";
inline constexpr std::string_view kEnrichment = "enrichment";
inline constexpr std::string_view kCombination = "combination";
inline constexpr std::string_view kBase64Decode = "base64-decode";
inline constexpr std::string_view kBufferedTrace = "buffered-trace";
inline constexpr std::string_view kDropJSONFields = "drop-json-fields";
inline constexpr std::string_view kSourceDetection = "source-detection";
inline constexpr std::string_view kCustomAttributes = "custom-attributes";
inline constexpr std::string_view kGzipDecompressor = "gzip-decompressor";
inline constexpr std::string_view kExtractJSONField = "extract-json-field";
inline constexpr std::string_view kLogLevelDetector = "log-level-detector";
inline constexpr std::string_view kSplitWithDelimiter = "split-with-delimiter";
inline constexpr std::string_view kLogFilterJavascript = "log-filter-javascript";
inline constexpr std::string_view kLogTransformerJavascript = "log-transformer-javascript";
inline constexpr std::string_view kEnrichmentUsingJavascript = "enrichment-using-javascript";
inline constexpr std::string_view kBufferedOTLPTrace = "buffered-otlp-trace-processor";
inline constexpr std::string_view kBufferedElasticAPM = "buffered-elastic-apm-processor";
}  // namespace filter_type
// The 20 filter kinds, the empty type (same as "regex") first.
const std::vector<std::string_view>& FilterDefTypes();

using FilterCombineOperatorDefType = std::string;

// One event type of Elastic APM payloads: "transaction", "span", "error", "metricset".
using ElasticApmLogType = std::string;
// The known types named in a comma-separated list (others ignored); empty gives all four when
// `empty_means_all`, else none.
std::set<ElasticApmLogType> ParseElasticApmTypes(std::string_view list, bool empty_means_all);

struct TimestampFilterFromJSON {
  std::string Path;
  std::string Format;
  std::vector<std::string> FieldPaths;
};
const codec::Record<TimestampFilterFromJSON>& DescribeRecord(const TimestampFilterFromJSON*);
// The components of a path split at every unescaped "."; a backslash makes the next character
// literal ('a.b\.c' gives "a" and "b.c"; the empty path one empty component).
std::vector<std::string> SplitFieldPath(std::string_view path);

struct TimestampFilterConfig {
  RegexPtr Pattern;
  std::string Format;
  std::vector<std::shared_ptr<const TimestampFilterFromJSON>> FromJSON;
};

// A source-detection field mapping: a JSON path or attribute name, or in "regex" mode a
// pattern whose group "field" is the value ("-" stays text).
struct SourceDetectionMapping {
  std::string Text;
  RegexPtr Pattern;
};

struct SourceDetection {
  std::string SourceType;
  bool Optional = false;
  std::string ProcessingMode;  // "json" (also when empty), "regex" or "attribute"
  std::map<std::string, SourceDetectionMapping> FieldMappings;
};
// Builds the mappings for the mode; a "regex" pattern that does not compile is an error naming
// the field; entries of an unknown mode are left out.
Result<SourceDetection> NewSourceDetection(std::string source_type, bool optional,
                                           std::string processing_mode,
                                           const std::map<std::string, std::string>& mappings);

struct LateArrivalHandlingOptions {
  std::optional<Duration> IgnoreAfter;
  std::optional<bool> ReportWithOriginalTimestamp;
};
const codec::Record<LateArrivalHandlingOptions>& DescribeRecord(const LateArrivalHandlingOptions*);

struct LateArrivalHandling {
  std::optional<LateArrivalHandlingOptions> RuleMetrics;
  std::optional<LateArrivalHandlingOptions> Patterns;
};
const codec::Record<LateArrivalHandling>& DescribeRecord(const LateArrivalHandling*);

struct FilterConditionDef {
  FilterDefType Type;
  RegexPtr Pattern;
  bool Negate = false;
  std::function<bool(std::string_view)> Validate;
  std::optional<std::string> Mask;
  std::map<std::string, std::string> MaskCaptured;
  Duration TraceDeadline{0};
  std::optional<double> LatencyThreshold;
  double SuccessSampleRate = 0;
  RegexPtr TraceIDPattern;
  RegexPtr FailurePattern;
  RegexPtr LatencyPattern;
  std::string FieldPath;
  std::vector<std::string> FieldPaths;
  std::string Key;
  std::string Value;
  std::string FilterName;
  FilterCombineOperatorDefType Operator;
  std::vector<FilterConditionDef> FiltersList;
  bool ShouldFilterTraces = false;
  std::string FailurePath;
  RegexPtr FailureValuePattern;
  std::string PayloadSeparator;
  std::string EnabledTypes;
  std::string OptimizeTypes;
  std::optional<std::string> TransactionLatencyPath;
  std::optional<std::string> SpanLatencyPath;
  std::string Delimiter{"\n"};
  std::shared_ptr<const model::SourceDetection> SourceDetection;
  std::shared_ptr<const model::Enrichments> Enrichments;
  std::string FieldName;
  std::string FallbackValue;
  std::string Script;
  bool Required = false;
  bool KeepLogIfFailed = false;
  std::shared_ptr<const model::TimestampFilterConfig> TimestampFilterConfig;
};

struct FilterDef : FilterConditionDef {
  std::string Name;

  // "Name: f1, Type: regex, Pattern: err.*, Negate: true" and the other forms per type.
  std::string String() const;
};

}  // namespace fq::model
