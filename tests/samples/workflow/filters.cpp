/*
 * Registers a sample of each workflow filter, parser, detector and processor in the table below.
 * Each entry pairs a type name with a small function that calls one constructor with minimal
 * settings. Sample turns that function into a factory which supplies a new static runtime, passes
 * on a construction error, and otherwise wraps the result with frame::AsComponent. Nothing is
 * constructed at registration apart from the shared pattern and the source definition.
 */
#include "fq/workflow/filters/filters.h"

#include "fq/base/format.h"
#include "fq/model/filter_def.h"
#include "fq/workflow/frame/frame.h"
#include "samples/workflow/samples.h"

namespace fq::workflow::filters {

namespace {

RuntimePtr SampleRuntime() { return NewStaticRuntime({}); }

// A template because the constructors return different result types. `make` may be any copyable
// callable that takes a RuntimePtr and returns a result whose value converts to a LogProcessor
// pointer.
template <class F>
ComponentSamples Sample(F make) {
  return {[make]() -> Result<std::unique_ptr<Component>> {
    // The runtime is made inside the factory, so two components built from one sample do not share
    // it.
    auto p = make(SampleRuntime());
    if (!p) return std::unexpected(p.error());
    // The adapter owns the processor from here on and stops it when the component is destroyed.
    return frame::AsComponent(std::move(*p));
  }};
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  // Shared by several samples, each capturing a copy, since the factories run after this function
  // has returned. On the text "error" the whole match is "error" and the group `word` holds "err".
  const auto re = Regex::MustCompile("(?P<word>err)or");
  // Static so that the factories can use it without capturing it and it still exists when they
  // run; an ordinary local would be gone by then.
  static const model::SourceDef kSource;
  // The keys are views of string literals, so they stay valid for as long as the table is read.
  const std::pair<std::string_view, ComponentSamples> types[] = {
      {"workflow_regex_filter",
       Sample([re](RuntimePtr rt) { return NewRegexFilter(rt, "sample", re); })},
      {"workflow_regex_parser",
       Sample([re](RuntimePtr rt) { return NewRegexParser(rt, "sample-regex-parser", re, {}); })},
      {"workflow_combination_filter", Sample([](RuntimePtr rt) {
         return NewCombinationFilter(rt, "sample", "and", {}, {}, kSource);
       })},
      {"workflow_attribute_filter", Sample([](RuntimePtr rt) {
         return NewAttributeFilter(rt, "sample", "env", "prod", nullptr, "group");
       })},
      {"workflow_mask_filter", Sample([re](RuntimePtr rt) {
         return NewMaskFilter(rt, "sample", re, std::nullopt, {}, nullptr);
       })},
      {"workflow_base64_decode_filter",
       Sample([](RuntimePtr rt) { return NewBase64DecodeFilter(rt, "sample"); })},
      {"workflow_gzip_decompressor_filter",
       Sample([](RuntimePtr rt) { return NewGzipDecompressorFilter(rt, "sample", true); })},
      {"workflow_split_with_delimiter_filter",
       Sample([](RuntimePtr rt) { return NewSplitWithDelimiterFilter(rt, "sample", ";"); })},
      {"workflow_log_level_detector",
       Sample([re](RuntimePtr rt) { return NewLogLevelDetector(rt, "sample", "", "", re); })},
      {"workflow_default_log_level_detector",
       Sample([](RuntimePtr rt) { return NewDefaultLogLevelDetector(rt, "sample"); })},
      {"workflow_field_adder", Sample([](RuntimePtr rt) {
         return NewFieldAdder(rt, "sample-field-adder", {{"a", "b"}});
       })},
      {"workflow_field_matcher",
       Sample([re](RuntimePtr rt) { return NewFieldMatcher(rt, "sample", "f", re); })},
      {"workflow_time_filter", Sample([](RuntimePtr rt) {
         return NewTimeFilter(rt, "sample", "metric-time-filter", kSource);
       })},
      {"workflow_timestamp_filter", Sample([](RuntimePtr rt) {
         auto cfg = std::make_shared<model::TimestampFilterConfig>();
         // A layout in the style of Go's reference time: it stands for year, month and day, and is
         // neither a fixed date nor a strftime pattern.
         cfg->Format = "2006-01-02";
         return NewTimestampFilter(rt, "sample", cfg);
       })},
      {"workflow_json_field_extractor",
       Sample([](RuntimePtr rt) { return NewJSONFieldExtractor(rt, "sample", "message", false); })},
      {"workflow_enrichment_filter",
       Sample([](RuntimePtr rt) { return NewEnrichmentFilter(rt, "sample", nullptr, kSource); })},
      {"workflow_source_detector_filter",
       Sample([](RuntimePtr rt) { return NewSourceDetectorFilter(rt, "sample", {}, nullptr); })},
      {"workflow_detector_filter", Sample([](RuntimePtr rt) {
         // Designated initializers must follow the order in which the struct declares its fields,
         // so a field added here has to go in its proper place.
         return NewDetectorFilter(rt, "sample",
                                  {.IsOffendFieldPath = "isOffendingField",
                                   .OffendingThreshold = 3,
                                   .CaptureKeyFieldPath = "ip",
                                   .DetectionWindow = std::chrono::minutes(1)});
       })},
      {"workflow_buffered_trace_processor", Sample([](RuntimePtr rt) {
         model::BufferedTraceProcessorDef def;
         // The parentheses take the ID alone: in "trace=ab12 ERROR" the group holds "ab12", and
         // the same line also matches FailurePattern.
         def.TraceIDPattern = Regex::MustCompile("trace=(\\w+)");
         def.FailurePattern = Regex::MustCompile("ERROR");
         return NewBufferedTraceProcessor(rt, "sample", def);
       })},
      {"workflow_buffered_elastic_apm_processor", Sample([](RuntimePtr rt) {
         model::BufferedElasticAPMProcessorDef def;
         def.PayloadSeparator = "---";
         return NewBufferedElasticAPMProcessor(rt, "sample", def);
       })},
      {"workflow_buffered_otlp_trace_processor",
       Sample([](RuntimePtr rt) { return NewBufferedOTLPTraceProcessor(rt, "sample", {}); })},
      {"workflow_otlp_log_transformer",
       Sample([](RuntimePtr rt) { return NewOTLPLogTransformer(rt, "sample"); })},
      {"workflow_log_filter_javascript",
       Sample([](RuntimePtr rt) { return NewLogFilterJavascript(rt, "sample", "pass = true"); })},
      {"workflow_log_transformer_javascript", Sample([](RuntimePtr rt) {
         // The script works by assigning to `log`, so its effect is the new value of that variable
         // and not a returned one.
         return NewLogTransformationJavascript(rt, "sample", "log = log.toUpperCase()");
       })},
      {"workflow_enrichment_using_javascript", Sample([](RuntimePtr rt) {
         return NewEnrichmentWithJavascript(rt, "sample", "newTags = {}", "group");
       })},
      {"workflow_drop_json_fields_filter",
       Sample([](RuntimePtr rt) { return NewDropJSONFieldsFilter(rt, "sample", {"a"}); })},
  };
  // Entries are registered in table order. The first refusal is returned at once, and the entries
  // after it are not tried.
  for (const auto& [name, samples] : types) {
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::workflow::filters
