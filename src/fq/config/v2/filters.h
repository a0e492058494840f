// The "filters" section of a workflow document and the checks that inputs, processing rules and
// workflows share: filter references, automatic log levels, enrichments, late arrival and the
// include and exclude rules of container and pod discovery.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/multierr.h"
#include "fq/codec/record_fwd.h"
#include "fq/config/v2/inputs.h"

namespace fq::config::v2 {

struct TimestampFilterFromJSON {
  std::string Path;
  std::string Format;
};

// What a filter does, by its type; also the in-line conditions of a combination filter.
struct FilterCondition {
  std::string Type;  // empty means "regex"
  bool Negate = false;
  std::string Pattern;
  std::string PredefinedPattern;
  std::optional<std::string> Mask;
  std::map<std::string, std::string> MaskCaptured;
  Duration TraceDeadline{0};
  std::optional<double> LatencyThreshold;
  double SuccessSampleRate = 0;
  std::string TraceIDPattern;
  std::string FailurePattern;
  std::optional<std::string> LatencyPattern;
  std::string FieldPath;
  std::vector<std::string> FieldPaths;
  std::string Key;
  std::string Value;
  std::string FilterName;
  std::string Operator;
  std::vector<FilterCondition> FiltersList;
  bool ShouldFilterTraces = false;
  std::string FailurePath;
  std::string FailureValuePattern;
  std::string PayloadSeparator;
  std::string EnabledTypes;
  std::string OptimizeTypes;
  std::optional<std::string> TransactionLatencyPath;
  std::optional<std::string> SpanLatencyPath;
  std::string Delimiter;                // empty means a line feed
  v2::SourceDetection SourceDetection;  // inline
  v2::Enrichments Enrichments;          // inline
  std::string FieldName;
  std::string FallbackValue;
  std::string Script;
  bool Required = false;
  bool KeepLogIfFailed = false;
  std::vector<TimestampFilterFromJSON> FromJSON;
  std::string Format;
};

struct Filter {
  std::string Name;
  v2::FilterCondition FilterCondition;  // inline
};

// Filter name -> filter type, in the order the section defines them (a later filter of a name
// replaces the type of an earlier one). Every later check resolves filter references with it.
using FilterMap = std::map<std::string, std::string>;

// The switches of a whole-document validation: outputs that come from an integration are
// checked too, and the workflows' references are not checked. Validate turns both off.
struct ValidationSwitches {
  bool from_integration = false;
  bool skip_references = false;
};

// ---- checks: each appends one error per problem to `errs` -----------------------------------

// The section, filling `filters` on the way.
void ValidateFilters(const std::vector<Filter>& list, FilterMap& filters, multierr::Error& errs);
// A list of filter names of `referrer` ("file input", "regex rule", "workflow w").
void ValidateFiltersExists(const FilterMap& filters, const std::vector<std::string>& names,
                           std::string_view referrer, bool source_level,
                           const ValidationSwitches& switches, multierr::Error& errs);
// With automatic log levels on, no filter of the input may detect levels itself.
void ValidateAutoLogLevelDetection(bool auto_log_level_detector, const FilterMap& filters,
                                   const std::vector<std::string>& names, multierr::Error& errs);
void ValidateEnrichments(const Enrichments* enrichments, multierr::Error& errs);
void ValidateIgnoreLateArrival(const LateArrivalHandling* late, multierr::Error& errs);
// `source_type`: "Docker", "K8s", "K8sTraffic" or "ECS".
void ValidateIncludeExcludeFilters(const std::vector<std::string>& include,
                                   const std::vector<std::string>& exclude,
                                   std::string_view source_type, multierr::Error& errs);

const codec::Record<TimestampFilterFromJSON>& DescribeRecord(const TimestampFilterFromJSON*);
const codec::Record<FilterCondition>& DescribeRecord(const FilterCondition*);
const codec::Record<Filter>& DescribeRecord(const Filter*);

}  // namespace fq::config::v2
