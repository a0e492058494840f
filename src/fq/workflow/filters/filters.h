// The workflow's filters and transformers, one constructor per kind. Each takes the name its
// builder gives ("<pipe>-<filter>") and appends its own kind ("-regex-filter", ...).
//
//   auto f = filters::NewRegexFilter(rt, "pipe-f1", re, {.negate = true});
//   if (!f) return f.error();
//   pipe.AddProcessor(*f);
//
// The registered rows (register.cpp) build them from workflow filter definitions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/regex.h"
#include "fq/base/string_ext.h"
#include "fq/expr/script/manager.h"
#include "fq/model/filter_def.h"
#include "fq/model/ingest.h"
#include "fq/model/pipeline_def.h"
#include "fq/text/mask.h"
#include "fq/workflow/filters/runtime.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::filters {

using model::LogProcessResult;
using RuntimePtr = std::shared_ptr<const FilterView>;

// A line's bytes as text, valid until the line changes.
inline std::string_view RawText(const model::Log& log) {
  return {reinterpret_cast<const char*>(log.RawData.data()), log.RawData.size()};
}
// Replaces the line's bytes; `text` may view the line itself. Copied as bytes of the line's own
// type, so that the copy is one block move rather than a loop converting each byte.
inline void SetRaw(model::Log& log, std::string_view text) { AssignBytes(log.RawData, text); }
// Sets fields[key] to `value`: a new entry's text made straight from it.
inline void SetField(model::StringMap& fields, const std::string& key, std::string_view value) {
  auto [it, added] = fields.try_emplace(key, value);
  if (!added) it->second.assign(value);
}
using ProcessorPtr = std::shared_ptr<ptypes::LogProcessor>;

struct RegexFilterOptions {
  bool negate = false;
  bool sub_filter = false;      // a member of a combination filter
  std::string data_field_name{};  // match this field instead of the line
};
// "%s-regex-filter". A pattern whose source text is a key of the built-in matcher table runs
// that matcher instead of the expression.
Result<ProcessorPtr> NewRegexFilter(RuntimePtr rt, std::string_view name, RegexPtr pattern,
                                    const RegexFilterOptions& options = {});

// The given name as is ("%s-regex-parser" is the builder's); stores the captures in the line's
// fields by group name (group 1 always, later unnamed groups not); drops lines without a match.
Result<ProcessorPtr> NewRegexParser(RuntimePtr rt, std::string_view name, RegexPtr re,
                                    std::vector<std::string> groups);

struct CombinationFilterOptions {
  bool negate = false;
  bool sub_filter = false;
};
// "%s-combination-filter" over regex, attribute and combination members.
Result<ProcessorPtr> NewCombinationFilter(RuntimePtr rt, std::string_view name,
                                          std::string_view op,
                                          const std::vector<model::FilterConditionDef>& members,
                                          const std::map<std::string, model::FilterDef>& named,
                                          const model::SourceDef& source,
                                          const CombinationFilterOptions& options = {});

struct AttributeFilterOptions {
  bool negate = false;
  bool sub_filter = false;
};
// "%s-attribute-filter": passes lines while the source's custom tag `key` equals `value` (or
// matches `pattern` when one is given).
Result<ProcessorPtr> NewAttributeFilter(RuntimePtr rt, std::string_view name, std::string key,
                                        std::string value, RegexPtr pattern,
                                        std::string group_name,
                                        const AttributeFilterOptions& options = {});

// "%s-mask-filter".
Result<ProcessorPtr> NewMaskFilter(RuntimePtr rt, std::string_view name, RegexPtr pattern,
                                   std::optional<std::string> mask,
                                   const std::map<std::string, std::string>& mask_captured,
                                   text::MaskValidation validate);

// "%s-base64-decode-filter" and "%s-gzip-decompressor-filter".
Result<ProcessorPtr> NewBase64DecodeFilter(RuntimePtr rt, std::string_view name);
Result<ProcessorPtr> NewGzipDecompressorFilter(RuntimePtr rt, std::string_view name,
                                               bool required);

// "%s-split-with-delimiter-filter".
Result<ProcessorPtr> NewSplitWithDelimiterFilter(RuntimePtr rt, std::string_view name,
                                                 std::string delimiter);

// "%s-log-level-detector" and "%s-default-log-level-detector".
Result<ProcessorPtr> NewLogLevelDetector(RuntimePtr rt, std::string_view name,
                                         std::string field_name, std::string fallback,
                                         RegexPtr pattern);
Result<ProcessorPtr> NewDefaultLogLevelDetector(RuntimePtr rt, std::string_view name);

// The given name as is ("%s-field-adder" is the builder's).
Result<ProcessorPtr> NewFieldAdder(RuntimePtr rt, std::string_view name,
                                   std::map<std::string, std::string> fields);
// "%s-field-matcher": passes lines whose field matches `re` (or equals `equals` without one).
Result<ProcessorPtr> NewFieldMatcher(RuntimePtr rt, std::string_view name,
                                     std::string field_to_match, RegexPtr re,
                                     std::string equals = {});

// "%s-time-filter" of kind "metric-time-filter" or "cluster-time-filer".
Result<ProcessorPtr> NewTimeFilter(RuntimePtr rt, std::string_view name, std::string_view kind,
                                   const model::SourceDef& source);

// "%s-timestamp-filter": the line's time from the pattern's first group or the first string
// of the JSON paths, read by the layout; a line without one keeps its timestamp.
Result<ProcessorPtr> NewTimestampFilter(RuntimePtr rt, std::string_view name,
                                        std::shared_ptr<const model::TimestampFilterConfig> cfg);

// "%s-json-field-extractor" and "%s-drop-json-fields-filter".
Result<ProcessorPtr> NewJSONFieldExtractor(RuntimePtr rt, std::string_view name,
                                           std::string field_path, bool keep_log_if_failed);
Result<ProcessorPtr> NewDropJSONFieldsFilter(RuntimePtr rt, std::string_view name,
                                             std::vector<std::string> field_paths);

// "%s-enrichment-filter": applies the enrichment definitions once per source (through the
// runtime's SourceEnricher) and drops the lines of a source whose enrichment says so.
Result<ProcessorPtr> NewEnrichmentFilter(RuntimePtr rt, std::string_view name,
                                         std::shared_ptr<const model::Enrichments> def,
                                         const model::SourceDef& source);

// "%s-source-detector-filter": hands each line to the ingester of the source the generator
// detects for it; the line leaves this pipe.
Result<ProcessorPtr> NewSourceDetectorFilter(RuntimePtr rt, std::string_view name,
                                             model::SourceDetection def,
                                             std::shared_ptr<model::SourceGenerator> generator);

// "%s-dynamic-filter": passes the lines of keys whose offending lines exceeded the threshold,
// for the detection window after the last one.
Result<ProcessorPtr> NewDetectorFilter(RuntimePtr rt, std::string_view name,
                                       const model::DetectorFilterDef& def);

// "%s-buffered-trace-processor": holds the lines of each trace until the trace is quiet for its
// deadline, then forwards failed and slow traces whole and successful ones at the sample rate.
Result<ProcessorPtr> NewBufferedTraceProcessor(RuntimePtr rt, std::string_view name,
                                               const model::BufferedTraceProcessorDef& def);

// "%s-buffered-elastic-apm-processor": holds intake events by trace under their payload's
// metadata line and feeds rebuilt payloads (metadata first, at most about 2 MiB each) back.
Result<ProcessorPtr> NewBufferedElasticAPMProcessor(
    RuntimePtr rt, std::string_view name, const model::BufferedElasticAPMProcessorDef& def);

// "%s-otlp-log-transformer": a line holding an OTLP ResourceLogs ("otlp_log") stops and its
// non-blank record bodies (array bodies flattened) go on as lines of their own.
Result<ProcessorPtr> NewOTLPLogTransformer(RuntimePtr rt, std::string_view name);

// "%s-buffered-otlp-trace-processor": files the spans of "otlp_trace" lines by trace and feeds
// each received ResourceSpans back rebuilt with the spans of the traces that passed.
Result<ProcessorPtr> NewBufferedOTLPTraceProcessor(
    RuntimePtr rt, std::string_view name, const model::BufferedOTLPTraceProcessorDef& def);

struct ScriptOptions {
  bool required = true;  // a failed run stops the line (not keep_log_if_failed)
  expr::script::Limits limits{};
};
// "%s-log-filter-javascript": the line goes on while the script sets "pass" to a true value.
Result<ProcessorPtr> NewLogFilterJavascript(RuntimePtr rt, std::string_view name,
                                            std::string script,
                                            const ScriptOptions& options = {});
// "%s-log-transformer-javascript": the line's bytes become what the script leaves in "log".
Result<ProcessorPtr> NewLogTransformationJavascript(RuntimePtr rt, std::string_view name,
                                                    std::string script,
                                                    const ScriptOptions& options = {});
// "%s-enrichment-using-javascript": the tags the script returns in "newTags" are added to the
// source's custom tags (never replacing one) and registered; it runs on the lines of the first
// minute until one run succeeds.
Result<ProcessorPtr> NewEnrichmentWithJavascript(RuntimePtr rt, std::string_view name,
                                                 std::string script, std::string source_id,
                                                 const ScriptOptions& options = {});

}  // namespace fq::workflow::filters
