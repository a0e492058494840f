/*
 * Builds and prints the parts of filter definitions: the list of known types, the parsers for type
 * lists and field paths, the source-detection mappings, and the codec descriptions of the
 * timestamp and late-arrival records. The parsers and NewSourceDetection work on their arguments
 * alone and return fresh values. The type table and the record descriptions are function-local
 * statics, built on the first call and handed out by reference afterwards. FilterDef::String picks
 * its details by Type and formats them with the small helpers above it.
 */
#include "fq/model/filter_def.h"

#include <cstdint>

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

const std::vector<std::string_view>& FilterDefTypes() {
  using namespace filter_type;
  // The entries are views of string literals, so they stay valid as long as the table does.
  static const std::vector<std::string_view> types = {"",
                                                      kRegex,
                                                      kMask,
                                                      kTimestamp,
                                                      kEnrichment,
                                                      kCombination,
                                                      kBase64Decode,
                                                      kBufferedTrace,
                                                      kDropJSONFields,
                                                      kSourceDetection,
                                                      kCustomAttributes,
                                                      kGzipDecompressor,
                                                      kExtractJSONField,
                                                      kLogLevelDetector,
                                                      kSplitWithDelimiter,
                                                      kLogFilterJavascript,
                                                      kLogTransformerJavascript,
                                                      kEnrichmentUsingJavascript,
                                                      kBufferedOTLPTrace,
                                                      kBufferedElasticAPM};
  return types;
}

std::set<ElasticApmLogType> ParseElasticApmTypes(std::string_view list, bool empty_means_all) {
  static constexpr std::string_view kKnown[] = {"transaction", "span", "error", "metricset"};
  std::set<ElasticApmLogType> out;
  // Tells a wholly empty list from one without known names: "foo" gives an empty set even when
  // empty_means_all is true.
  if (list.empty()) {
    if (empty_means_all) out.insert(std::begin(kKnown), std::end(kKnown));
    return out;
  }
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // Items are matched exactly, with no trimming or case folding: "span,foo,error" gives "error"
    // and "span", while "Span" is ignored. Repeated names collapse in the set.
    for (auto k : kKnown) {
      if (item == k) out.emplace(k);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The unnamed pointer only selects the overload by type and is never read, so a null pointer of
// the right type will do.
const codec::Record<TimestampFilterFromJSON>& DescribeRecord(const TimestampFilterFromJSON*) {
  static const auto r =
      codec::Record<TimestampFilterFromJSON>("TimestampFilterFromJSON")
          .Field("path", "Path", &TimestampFilterFromJSON::Path)
          .Field("format", "Format", &TimestampFilterFromJSON::Format)
          .Field("fieldpaths", "FieldPaths", "FieldPaths", &TimestampFilterFromJSON::FieldPaths)
          .Done();
  return r;
}

std::vector<std::string> SplitFieldPath(std::string_view path) {
  // Starting with one empty component keeps back() valid from the first character on. Empty
  // components are kept: "a..b" gives "a", "" and "b", and "a." gives "a" and "".
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // A backslash that ends the path has nothing to escape, so it falls through to the last branch
    // and is kept as text. Two backslashes in a row give one.
    if (c == '\\' && i + 1 < path.size()) {
      parts.back().push_back(path[++i]);
    } else if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

Result<SourceDetection> NewSourceDetection(std::string source_type, bool optional,
                                           std::string processing_mode,
                                           const std::map<std::string, std::string>& mappings) {
  SourceDetection d;
  d.SourceType = std::move(source_type);
  d.Optional = optional;
  d.ProcessingMode = std::move(processing_mode);
  // The default is applied to this local view only; the returned ProcessingMode stays empty if it
  // came in empty. The view points into d, so d.ProcessingMode must not change while the loop
  // runs.
  std::string_view mode = d.ProcessingMode;
  if (mode.empty()) mode = "json";
  for (const auto& [field, text] : mappings) {
    // A null Pattern marks the mapping as plain text. In regex mode that holds for "-" alone,
    // which is therefore never compiled.
    if (mode == "json" || mode == "attribute" || (mode == "regex" && text == "-")) {
      d.FieldMappings[field] = SourceDetectionMapping{text, nullptr};
    } else if (mode == "regex") {
      auto re = Regex::Compile(text);
      if (!re) {
        // The first bad pattern ends the build and the mappings made so far are discarded. The map
        // iterates in key order, so with several bad patterns the error names the smallest field
        // name.
        return Errorf("invalid regex of source detection field %q, err: %v", field, re.error());
      }
      // The source text is kept beside the compiled pattern.
      d.FieldMappings[field] = SourceDetectionMapping{text, std::move(*re)};
    }
  }
  return d;
}

const codec::Record<LateArrivalHandlingOptions>& DescribeRecord(const LateArrivalHandlingOptions*) {
  static const auto r =
      codec::Record<LateArrivalHandlingOptions>("LateArrivalHandlingOptions")
          .Field("ignore_after", "IgnoreAfter", &LateArrivalHandlingOptions::IgnoreAfter)
          .Field("report_with_original_timestamp", "ReportWithOriginalTimestamp",
                 &LateArrivalHandlingOptions::ReportWithOriginalTimestamp)
          .Done();
  return r;
}

const codec::Record<LateArrivalHandling>& DescribeRecord(const LateArrivalHandling*) {
  static const auto r = codec::Record<LateArrivalHandling>("LateArrivalHandling")
                            .Field("rule_metrics", "RuleMetrics", &LateArrivalHandling::RuleMetrics)
                            .Field("patterns", "Patterns", &LateArrivalHandling::Patterns)
                            .Done();
  return r;
}

namespace {
// An optional text prints as an identifier of the stored value, never the text itself.
std::string RefText(const std::optional<std::string>& v) {
  if (!v) return "<nil>";
  // This is the address of the string inside the optional, so copies of one filter print different
  // values, and the output is unsuitable for comparing definitions.
  return Sprintf("0x%x", reinterpret_cast<uintptr_t>(&*v));
}
std::string Threshold(const std::optional<double>& v) {
  // Two decimals, so 0.5 prints as "0.50"; an unset threshold stays distinct from "0.00".
  return v ? Sprintf("%.2f", *v) : std::string("<nil>");
}
// {"a", "b"} prints as "[a b]" and an empty list as "[]". Elements are not quoted, so one
// containing a blank looks like two.
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(v[i]);
  }
  out.push_back(']');
  return out;
}
}  // namespace

std::string FilterDef::String() const {
  using namespace filter_type;
  // Each branch below appends to this prefix. A type without a branch, the empty one included,
  // prints just the name and type.
  std::string out = Sprintf("Name: %s, Type: %s", Name, Type);
  if (Type == kMask) {
    out += Sprintf(", Pattern: %s, Mask: %s", PatternText(Pattern), RefText(Mask));
  } else if (Type == kRegex) {
    out += Sprintf(", Pattern: %s, Negate: %v", PatternText(Pattern), Negate);
  } else if (Type == kBufferedTrace) {
    out += Sprintf(
        ", TraceIDPattern: %s, FailurePattern: %s, LatencyPattern: %s, LatencyThreshold: %s, "
        "SuccessSampleRate: %f",
        PatternText(TraceIDPattern), PatternText(FailurePattern), PatternText(LatencyPattern),
        Threshold(LatencyThreshold), SuccessSampleRate);
  } else if (Type == kDropJSONFields) {
    out += Sprintf(", FieldPaths: %s", List(FieldPaths));
  } else if (Type == kExtractJSONField) {
    out += Sprintf(", FieldPath: %s", FieldPath);
  } else if (Type == kBufferedOTLPTrace) {
    // The printed labels differ from the members here: ShouldFilterLogs shows ShouldFilterTraces,
    // and FailureField shows FailurePath. The remaining settings are printed only when filtering
    // is on.
    out += Sprintf(", ShouldFilterLogs: %v", ShouldFilterTraces);
    if (ShouldFilterTraces) {
      out += Sprintf(
          ", FailureField: %s, FailureValuePattern: %s, LatencyThreshold: %s, "
          "SuccessSampleRate: %f",
          FailurePath, PatternText(FailureValuePattern), Threshold(LatencyThreshold),
          SuccessSampleRate);
    }
  } else if (Type == kBufferedElasticAPM) {
    // Both type lists print as the raw configured text, not as the sets ParseElasticApmTypes would
    // give.
    out += Sprintf(", EnabledTypes: %s, OptimizeTypes: %s, ShouldFilterLogs: %v", EnabledTypes,
                   OptimizeTypes, ShouldFilterTraces);
    if (ShouldFilterTraces) {
      // The two latency paths go through RefText, so they show an address or "<nil>" instead of
      // the path.
      out += Sprintf(
          ", FailureField: %s, FailureValuePattern: %s, TransactionLatencyPath: %s, "
          "SpanLatencyPath: %s, LatencyThreshold: %s, SuccessSampleRate: %f",
          FailurePath, PatternText(FailureValuePattern), RefText(TransactionLatencyPath),
          RefText(SpanLatencyPath), Threshold(LatencyThreshold), SuccessSampleRate);
    }
  }
  return out;
}

}  // namespace fq::model
