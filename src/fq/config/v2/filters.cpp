/*
 * Describes the filter records for the codec and checks filters together with the settings that
 * inputs and rules share. ValidateFilters has to run first: it walks the section in document
 * order, checks each filter by its type and fills the name-to-type map in which the later
 * reference checks look names up. The mask, buffered-trace and custom-attribute checks serve both
 * stand-alone filters and the in-line conditions of a combination, with FilterVoice choosing the
 * wording. Problems are appended to the caller's collection instead of being returned, so one bad
 * filter does not hide the next.
 */
#include "fq/config/v2/filters.h"

#include <set>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/base/string_ext.h"
#include "fq/config/v2/describe.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/source_detection.h"
#include "fq/config/v2/tables.h"
#include "fq/text/filter/filter.h"
#include "fq/text/mask_patterns.h"

namespace fq::config::v2 {

// ---- descriptors ----------------------------------------------------------------------------

const codec::Record<TimestampFilterFromJSON>& DescribeRecord(const TimestampFilterFromJSON*) {
  using R = TimestampFilterFromJSON;
  // Neither field is marked as required here; CheckTimestamp is what insists that both are
  // non-empty.
  static const auto r = codec::Record<R>("TimestampFilterFromJSON")
                            .Field(FQ_F("path", Path))
                            .Field(FQ_F("format", Format))
                            .Done();
  return r;
}

const codec::Record<FilterCondition>& DescribeRecord(const FilterCondition*) {
  using R = FilterCondition;
  // FiltersList holds FilterCondition again, so this function must not be entered a second time
  // while r is being initialised: re-entering the initialisation of a local static is undefined
  // behaviour. The two inline records put their keys, such as source_type and from_path, beside
  // the condition's own, so a new key must differ from all of theirs.
  static const auto r = codec::Record<R>("FilterCondition")
                            .Field(FQ_F("type", Type))
                            .Field(FQ_F("negate", Negate))
                            .Field(FQ_F("pattern", Pattern))
                            .Field(FQ_F("predefined_pattern", PredefinedPattern))
                            .Field(FQ_F("mask", Mask))
                            .Field(FQ_F("mask_captured", MaskCaptured))
                            .Field(FQ_F("trace_deadline", TraceDeadline))
                            .Field(FQ_F("latency_threshold", LatencyThreshold))
                            .Field(FQ_F("success_sample_rate", SuccessSampleRate))
                            .Field(FQ_F("trace_id_pattern", TraceIDPattern))
                            .Field(FQ_F("failure_pattern", FailurePattern))
                            .Field(FQ_F("latency_pattern", LatencyPattern))
                            .Field(FQ_F("field_path", FieldPath))
                            .Field(FQ_F("field_paths", FieldPaths))
                            .Field(FQ_F("key", Key))
                            .Field(FQ_F("value", Value))
                            .Field(FQ_F("filter_name", FilterName))
                            .Field(FQ_F("operator", Operator))
                            .Field(FQ_F("filters_list", FiltersList))
                            .Field(FQ_F("should_filter_traces", ShouldFilterTraces))
                            .Field(FQ_F("failure_path", FailurePath))
                            .Field(FQ_F("failure_value_pattern", FailureValuePattern))
                            .Field(FQ_F("payload_separator", PayloadSeparator))
                            .Field(FQ_F("enabled_types", EnabledTypes))
                            .Field(FQ_F("optimize_types", OptimizeTypes))
                            .Field(FQ_F("transaction_latency_path", TransactionLatencyPath))
                            .Field(FQ_F("span_latency_path", SpanLatencyPath))
                            .Field(FQ_F("delimiter", Delimiter))
                            .Inline(FQ_I(SourceDetection))
                            .Inline(FQ_I(Enrichments))
                            .Field(FQ_F("field_name", FieldName))
                            .Field(FQ_F("fallback_value", FallbackValue))
                            .Field(FQ_F("script", Script))
                            .Field(FQ_F("required", Required))
                            .Field(FQ_F("keep_log_if_failed", KeepLogIfFailed))
                            .Field(FQ_F("from_json", FromJSON))
                            .Field(FQ_F("format", Format))
                            .Done();
  return r;
}

const codec::Record<Filter>& DescribeRecord(const Filter*) {
  using R = Filter;
  // The condition is inline, so a document writes name, type and pattern at one level although the
  // pattern lives in Filter::FilterCondition.
  static const auto r = codec::Record<R>("Filter")
                            .Field(FQ_F("name", Name), codec::kAlwaysWrite)
                            .Inline(FQ_I(FilterCondition))
                            .Done();
  return r;
}

// ---- checks ---------------------------------------------------------------------------------

namespace {

// Words a filter's or a condition's problems: a filter names itself (`name`), a condition of a
// combination is numbered and names the combination.
struct FilterVoice {
  std::string name;
  int condition = 0;  // 0 for the filter itself
  multierr::Error& errs;

  // Both texts receive the same trailing arguments but different leading ones: a filter text
  // starts with the name, a condition text with the number and then the name. For the second
  // condition of combination "c" the arguments are 2, "c", args. A pair of messages must keep its
  // placeholders in that order.
  template <class... A>
  void Say(std::string_view filter_text, std::string_view condition_text, const A&... args) {
    if (condition == 0) {
      errs.Append(Errorf(filter_text, name, args...));
    } else {
      errs.Append(Errorf(condition_text, condition, name, args...));
    }
  }
};

// Inverts the result of a compilation: nullopt means the pattern compiled, so callers can write
// the failing case as the body of an if.
std::optional<Error> CompileError(std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  if (re) return std::nullopt;
  return re.error();
}

// With neither kind of pattern there is one error and nothing left to check. An unknown predefined
// name does not end the check, so a bad pattern of its own beside it is reported as well.
void CheckMask(const FilterCondition& f, FilterVoice& v) {
  if (f.PredefinedPattern.empty()) {
    if (f.Pattern.empty()) {
      v.Say(msg::kMaskNoPattern, msg::kConditionMaskNoPattern);
      return;
    }
  } else if (!text::PredefinedMaskPatterns().contains(f.PredefinedPattern)) {
    v.Say(msg::kMaskUnknownPredefined, msg::kConditionMaskUnknown, f.PredefinedPattern);
  }
  // A given pattern is compiled also beside a predefined one: the mask applies it, and a
  // pattern that is lost would leave the data unmasked.
  if (!f.Pattern.empty()) {
    if (auto e = CompileError(f.Pattern)) {
      v.Say(msg::kMaskBadPattern, msg::kConditionMaskBadPattern, f.Pattern, *e);
    }
  }
}

// The checks are independent, so one filter can collect up to five errors. The latency pattern is
// optional and is compiled only when the document gives one.
void CheckBufferedTrace(const FilterCondition& f, FilterVoice& v) {
  if (auto e = CompileError(f.FailurePattern)) {
    v.Say(msg::kTraceFailurePattern, msg::kConditionTraceFailure, *e);
  }
  if (auto e = CompileError(f.TraceIDPattern)) {
    v.Say(msg::kTraceIDPattern, msg::kConditionTraceID, *e);
  }
  if (f.LatencyPattern) {
    if (auto e = CompileError(*f.LatencyPattern)) {
      v.Say(msg::kTraceLatencyPattern, msg::kConditionTraceLatency, *e);
    }
  }
  // An absent threshold passes, and so does exactly 1; 0.5 is reported.
  if (f.LatencyThreshold && *f.LatencyThreshold < 1) {
    v.Say(msg::kTraceLatencyThreshold, msg::kConditionTraceThreshold, *f.LatencyThreshold);
  }
  if (f.SuccessSampleRate < 0 || f.SuccessSampleRate > 1) {
    v.Say(msg::kTraceSampleRate, msg::kConditionTraceSampleRate, f.SuccessSampleRate);
  }
}

// Exactly one of value and pattern must be given. A pattern that stands beside a value is still
// compiled, so a filter with no key, both settings and a broken pattern yields three errors.
void CheckCustomAttributes(const FilterCondition& f, FilterVoice& v) {
  if (f.Key.empty()) v.Say(msg::kAttributeNoKey, msg::kConditionNoKey);
  if (f.Value.empty() && f.Pattern.empty()) {
    v.Say(msg::kAttributeNeither, msg::kConditionAttributeNeither);
  } else if (!f.Value.empty() && !f.Pattern.empty()) {
    v.Say(msg::kAttributeBoth, msg::kConditionAttributeBoth);
  }
  // The filter compiles its pattern with no error path of its own.
  if (!f.Pattern.empty()) {
    if (auto e = CompileError(f.Pattern)) {
      v.Say(msg::kAttributeBadPattern, msg::kConditionBadPattern, *e);
    }
  }
}

void CheckTimestamp(const Filter& f, multierr::Error& errs) {
  const FilterCondition& c = f.FilterCondition;
  if (c.Pattern.empty() && c.FromJSON.empty()) {
    errs.Append(Errorf(msg::kTimestampNeither, f.Name));
  } else if (!c.Pattern.empty() && !c.FromJSON.empty()) {
    // With both sources given it is unclear which one is meant, so neither is examined further.
    // With neither given the code runs on, compiling an empty pattern and looping over no entries.
    errs.Append(Errorf(msg::kTimestampBoth, f.Name));
    return;
  }
  if (auto e = CompileError(c.Pattern)) {
    errs.Append(Errorf(msg::kTimestampBadPattern, f.Name, c.Pattern, *e));
    return;
  }
  // Holds the paths of complete entries only: one lacking its path or format is reported for that
  // and not entered. Two complete entries with path "ts" give one duplicate error, at the second.
  std::set<std::string> paths;
  for (const auto& j : c.FromJSON) {
    if (j.Path.empty() || j.Format.empty()) {
      errs.Append(Errorf(msg::kTimestampPathFormat, f.Name));
    } else if (!paths.insert(j.Path).second) {
      errs.Append(Errorf(msg::kTimestampDuplicatePath, f.Name, j.Path));
    }
  }
}

void CheckLogLevelDetector(const Filter& f, multierr::Error& errs) {
  auto re = Regex::Compile(f.FilterCondition.Pattern);
  if (!re) {
    errs.Append(Errorf(msg::kLevelBadPattern, f.Name, re.error()));
    return;
  }
  // One entry of GroupNames is not counted as a group: three entries make 2 groups and an error,
  // two or one pass. The list must hold at least one entry, since 0 - 1 wraps around in size_t.
  const size_t groups = (*re)->GroupNames().size() - 1;
  if (groups > 1) errs.Append(Errorf(msg::kLevelGroups, f.Name, groups));
}

void CheckOTLPTraceProcessor(const Filter& f, multierr::Error& errs) {
  const FilterCondition& c = f.FilterCondition;
  // The remaining settings only matter when traces are filtered, so with the switch off they may
  // hold anything.
  if (!c.ShouldFilterTraces) return;
  if (c.FailurePath.empty()) errs.Append(Errorf(msg::kOTLPEmptyPath, f.Name));
  // Only two roots are accepted. "attributes.status" splits into two parts and passes,
  // "attributes.http.status" gives three and is reported, and after "name" nothing further is
  // looked at. Reading parts[0] relies on the split returning at least one part, also for an empty
  // path.
  std::vector<std::string> parts = SplitWithEscaping(c.FailurePath, '.');
  if (parts[0] == "attributes") {
    if (parts.size() != 2) errs.Append(Errorf(msg::kOTLPAttributes, f.Name));
  } else if (parts[0] != "name") {
    errs.Append(Errorf(msg::kOTLPField, f.Name, parts[0]));
  }
  if (auto e = CompileError(c.FailureValuePattern)) {
    errs.Append(Errorf(msg::kOTLPValuePattern, f.Name, *e));
  }
  if (c.SuccessSampleRate < 0 || c.SuccessSampleRate > 1) {
    errs.Append(Errorf(msg::kOTLPSampleRate, f.Name, c.SuccessSampleRate));
  }
}

void CheckElasticAPMProcessor(const Filter& f, multierr::Error& errs) {
  const FilterCondition& c = f.FilterCondition;
  // The separator is checked before the early return because it is needed whether or not traces
  // are filtered.
  if (c.PayloadSeparator.empty()) errs.Append(Errorf(msg::kAPMSeparator, f.Name));
  if (!c.ShouldFilterTraces) return;
  if (c.FailurePath.empty()) errs.Append(Errorf(msg::kAPMEmptyPath, f.Name));
  if (auto e = CompileError(c.FailureValuePattern)) {
    errs.Append(Errorf(msg::kAPMValuePattern, f.Name, *e));
  }
  if (c.SuccessSampleRate < 0 || c.SuccessSampleRate > 1) {
    errs.Append(Errorf(msg::kAPMSampleRate, f.Name, c.SuccessSampleRate));
  }
}

// A condition either refers to a filter by name or describes one in line. The map holds the
// filters defined so far and the combination itself, so a filter listed after the combination
// counts as missing.
void CheckConditions(const Filter& combination, const FilterMap& filters, multierr::Error& errs) {
  const auto& conditions = combination.FilterCondition.FiltersList;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const FilterCondition& c = conditions[i];
    const int number = static_cast<int>(i) + 1;
    if (!c.FilterName.empty()) {
      if (!filters.contains(c.FilterName)) {
        errs.Append(Errorf(msg::kConditionFilterMissing, c.FilterName, combination.Name));
      }
      // Only type and pattern are compared with the reference; the other in-line fields of a named
      // condition are not looked at.
      if (!c.Type.empty() || !c.Pattern.empty()) {
        errs.Append(Errorf(msg::kConditionBoth, number, combination.Name));
      }
      continue;
    }
    if (c.Type.empty() && c.Pattern.empty()) {
      errs.Append(Errorf(msg::kConditionNeither, number, combination.Name));
    }
    FilterVoice voice{combination.Name, number, errs};
    if (c.Type.empty() || c.Type == "regex") {
      if (auto e = CompileError(c.Pattern)) {
        errs.Append(Errorf(msg::kConditionBadPattern, number, combination.Name, *e));
      }
    } else if (c.Type == "mask") {
      CheckMask(c, voice);
    } else if (c.Type == "buffered-trace") {
      CheckBufferedTrace(c, voice);
    } else if (c.Type == "custom-attributes") {
      CheckCustomAttributes(c, voice);
    } else if (c.Type == "extract-json-field") {
      if (c.FieldPath.empty()) {
        errs.Append(Errorf(msg::kConditionNoFieldPath, number, combination.Name));
      }
    } else if (c.Type != "timestamp" && c.Type != "base64-decode" &&
               c.Type != "split-with-delimiter") {
      // Conditions allow fewer types than filters do: "drop-json-fields", for one, is valid as a
      // filter but ends here. The three types excluded above pass without a look at their fields.
      errs.Append(Errorf(msg::kFilterTypeUnsupported, c.Type));
    }
  }
}

// These types are known but have no fields checked here. A type missing both from this list and
// from the branches of ValidateFilters is reported as unsupported, so a new filter type needs an
// entry in one of them.
bool WithoutChecks(std::string_view type) {
  return type == "base64-decode" || type == "gzip-decompressor" || type == "split-with-delimiter" ||
         type == "log-filter-javascript" || type == "log-transformer-javascript" ||
         type == "enrichment-using-javascript";
}

}  // namespace

void ValidateFilters(const std::vector<Filter>& list, FilterMap& filters, multierr::Error& errs) {
  for (const Filter& f : list) {
    const FilterCondition& c = f.FilterCondition;
    // A repeated name is an error but does not stop the walk; the second filter is checked too,
    // and its type is the one later references see.
    if (filters.contains(f.Name)) errs.Append(Errorf(msg::kFilterDefined, f.Name));
    // Entered before the type checks, so that a combination can name itself.
    filters[f.Name] = c.Type;
    FilterVoice voice{f.Name, 0, errs};
    const std::string& type = c.Type;
    if (type.empty() || type == "regex") {
      if (auto e = CompileError(c.Pattern))
        errs.Append(Errorf(msg::kRegexFilterPattern, f.Name, *e));
    } else if (type == "mask") {
      CheckMask(c, voice);
    } else if (type == "timestamp") {
      CheckTimestamp(f, errs);
    } else if (type == "enrichment") {
      ValidateEnrichments(&c.Enrichments, errs);
    } else if (type == "combination") {
      // The operator is lowered before the lookup, so its case does not matter as long as the
      // table's entries are lower case. The message shows it as it was written.
      if (!FilterJoinOperators().contains(ascii::ToLower(c.Operator))) {
        errs.Append(Errorf(msg::kCombinationOperator, f.Name, c.Operator, FilterJoinOperators()));
      }
      CheckConditions(f, filters, errs);
    } else if (WithoutChecks(type)) {
      continue;
    } else if (type == "buffered-trace") {
      CheckBufferedTrace(c, voice);
    } else if (type == "drop-json-fields") {
      if (c.FieldPaths.empty()) errs.Append(Errorf(msg::kDropNoPaths, f.Name));
      for (const auto& p : c.FieldPaths) {
        if (ascii::TrimSpace(p).empty()) errs.Append(Errorf(msg::kDropEmptyPath, f.Name));
      }
    } else if (type == "source-detection") {
      ValidateSourceDetection(Sprintf("filter %s", f.Name), &c.SourceDetection, {}, {}, errs);
    } else if (type == "custom-attributes") {
      CheckCustomAttributes(c, voice);
    } else if (type == "extract-json-field") {
      if (c.FieldPath.empty()) errs.Append(Errorf(msg::kExtractNoPath, f.Name));
    } else if (type == "log-level-detector") {
      CheckLogLevelDetector(f, errs);
    } else if (type == "buffered-otlp-trace-processor") {
      CheckOTLPTraceProcessor(f, errs);
    } else if (type == "buffered-elastic-apm-processor") {
      CheckElasticAPMProcessor(f, errs);
    } else {
      errs.Append(Errorf(msg::kFilterTypeUnsupported, type));
    }
  }
}

void ValidateFiltersExists(const FilterMap& filters, const std::vector<std::string>& names,
                           std::string_view referrer, bool source_level, const ValidationSwitches&,
                           multierr::Error& errs) {
  // Views into `names`, which outlives the set. A repeated name is still looked up, so listing an
  // undefined filter twice gives three errors: undefined, repeated, and undefined again.
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) errs.Append(Errorf(msg::kFilterRepeated, name, referrer));
    auto it = filters.find(name);
    if (it == filters.end()) {
      errs.Append(Errorf(msg::kFilterUndefined, name, referrer, filters));
    } else if (!source_level && (it->second == "enrichment" || it->second == "source-detection")) {
      errs.Append(Errorf(msg::kFilterSourceLevelOnly, name, referrer, it->second));
    }
  }
}

void ValidateAutoLogLevelDetection(bool auto_log_level_detector, const FilterMap& filters,
                                   const std::vector<std::string>& names, multierr::Error& errs) {
  if (!auto_log_level_detector) return;
  // Names that are not in the map are passed over, because ValidateFiltersExists reports them. The
  // first detector found ends the search, so an input gets one error however many it lists.
  for (const auto& name : names) {
    auto it = filters.find(name);
    if (it != filters.end() && it->second == "log-level-detector") {
      errs.Append(Errorf(msg::kAutoLogLevel, "log-level-detector"));
      return;
    }
  }
}

namespace {

// One field mapping's name, its optional pattern and JSON path (logs and dynamic only), and
// its transformers.
struct MappingView {
  const EnrichmentField& field;
  // Null means that this kind of mapping has no such field. A non-null pattern requires a non-null
  // json_path, because CheckMapping then reads both.
  const std::string* pattern;    // from_logs only
  const std::string* json_path;  // dynamic and from_logs
};

// `names` is shared by all mappings of one Enrichments. A name is entered only after the checks
// that return early, so a mapping rejected there does not make a later one of the same name a
// duplicate. A wildcard in the path is reported without returning, and such a name does count.
void CheckMapping(const MappingView& m, std::set<std::string>& names, multierr::Error& errs) {
  const std::string& name = m.field.FieldName;
  if (names.contains(name)) {
    errs.Append(Errorf(msg::kFieldNameTwice, name));
    return;
  }
  if (IsReservedFieldName(name)) {
    errs.Append(Errorf(msg::kReservedFieldName, name));
    return;
  }
  if (m.pattern != nullptr) {
    const bool pattern = !m.pattern->empty();
    const bool path = !m.json_path->empty();
    if (pattern && path) {
      errs.Append(Errorf(msg::kPatternOrJSONPathBoth, name));
      return;
    }
    if (!pattern && !path) {
      errs.Append(Errorf(msg::kPatternOrJSONPathNeither, name));
      return;
    }
  }
  if (m.json_path != nullptr && m.json_path->find('*') != std::string::npos) {
    errs.Append(Errorf(msg::kJSONPathWildcard, *m.json_path, name));
  }
  names.insert(name);
  // An empty type is accepted like "regex" and "replace". A transformer of unknown type is
  // reported for that alone, without its source being checked.
  for (const auto& t : m.field.Transformers) {
    if (!t.Type.empty() && t.Type != "regex" && t.Type != "replace") {
      errs.Append(Errorf(msg::kUnknownTransformer, t.Type));
    } else if (ascii::TrimSpace(t.Source).empty()) {
      errs.Append(Errorf(msg::kEmptySource));
    }
  }
}

}  // namespace

void ValidateEnrichments(const Enrichments* enrichments, multierr::Error& errs) {
  if (enrichments == nullptr) return;
  const Enrichments& e = *enrichments;
  if (!e.FailureBehavior.empty() && !EnrichmentFailureBehaviors().contains(e.FailureBehavior)) {
    errs.Append(Errorf(msg::kBadFailureBehavior, e.FailureBehavior, EnrichmentFailureBehaviors()));
  }
  // One set spans the four sources, since their fields share one namespace: a name used in
  // from_path and again in from_logs is reported at the latter, which is visited last.
  std::set<std::string> names;
  if (e.FromPath) {
    for (const auto& m : e.FromPath->FieldMappings) {
      CheckMapping({m.EnrichmentField, nullptr, nullptr}, names, errs);
    }
  }
  if (e.FromK8s) {
    for (const auto& m : e.FromK8s->FieldMappings) {
      CheckMapping({m.EnrichmentField, nullptr, nullptr}, names, errs);
    }
  }
  if (e.DynamicFields) {
    for (const auto& m : e.DynamicFields->FieldMappings) {
      CheckMapping({m.EnrichmentField, nullptr, &m.JSONPath}, names, errs);
    }
  }
  if (e.FromLogs) {
    for (const auto& m : e.FromLogs->FieldMappings) {
      CheckMapping({m.EnrichmentField, &m.Pattern, &m.JSONPath}, names, errs);
    }
  }
}

void ValidateIgnoreLateArrival(const LateArrivalHandling* late, multierr::Error& errs) {
  if (late == nullptr) return;
  // Absent and zero durations pass; only a count below zero is reported.
  auto negative = [](const LateArrivalHandlingOptions& o) {
    return o.IgnoreAfter && o.IgnoreAfter->count() < 0;
  };
  if (late->RuleMetrics) {
    // This tests whether the option is present, not its value, so an explicit false is reported
    // too.
    if (late->RuleMetrics->ReportWithOriginalTimestamp) {
      errs.Append(Errorf(msg::kRuleMetricsOriginalTimestamp));
    }
    if (negative(*late->RuleMetrics)) errs.Append(Errorf(msg::kIgnoreAfterPositive));
  }
  if (late->Patterns) {
    if (negative(*late->Patterns)) errs.Append(Errorf(msg::kIgnoreAfterPositive));
    // Keeping the original timestamp for patterns needs a limit on lateness; with the flag absent
    // or false, ignore_after may be left out.
    if (late->Patterns->ReportWithOriginalTimestamp.value_or(false) &&
        !late->Patterns->IgnoreAfter) {
      errs.Append(Errorf(msg::kIgnoreAfterNeeded));
    }
  }
}

void ValidateIncludeExcludeFilters(const std::vector<std::string>& include,
                                   const std::vector<std::string>& exclude,
                                   std::string_view source_type, multierr::Error& errs) {
  // The result of each check is appended without testing it, which relies on Append adding nothing
  // for a success.
  for (const auto& text : include)
    errs.Append(text::filter::Validate("include", source_type, text));
  for (const auto& text : exclude)
    errs.Append(text::filter::Validate("exclude", source_type, text));
}

}  // namespace fq::config::v2
