/*
 * Connects filter types and processor constructors to the functions that build them. Two constant
 * tables hold one captureless function per row, which unpacks a request and calls the matching New
 * function. Register puts every row into the caller's registries, bound to one shared runtime.
 * Filter rows are wrapped in a check for their definition and source, so the row functions use
 * both without testing them; processor rows take typed arguments instead.
 */
#include "fq/workflow/filters/register.h"

#include "fq/base/format.h"
#include "fq/model/filter_def.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

namespace ft = model::filter_type;

using Build = Result<ProcessorPtr> (*)(const RuntimePtr&, const ptypes::FilterRequest&);

struct FilterRow {
  std::string_view type;
  // A plain function pointer, so a row cannot capture anything: the runtime and the request come
  // in as arguments.
  Build build;
};

// The rows by filter type text; the types without a row fail to build with the table's
// "no processor is registered for filter type %q".
const FilterRow kFilterRows[] = {
    {ft::kRegex,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewRegexFilter(rt, r.Name, r.Def->Pattern,
                             {.negate = r.Negate, .data_field_name = r.FieldName});
     }},
    {ft::kCombination,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       // Stands in when the request brings no filter map. Being static, it outlives the call, and
       // both sides of the conditional are then existing maps.
       static const std::map<std::string, model::FilterDef> kNone;
       return NewCombinationFilter(rt, r.Name, r.Def->Operator, r.Def->FiltersList,
                                   r.FilterMap ? *r.FilterMap : kNone, *r.Source,
                                   {.negate = r.Negate});
     }},
    {ft::kCustomAttributes,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       // The source is read only for its group name; the row relies on the wrapper in Register
       // having refused a null one.
       return NewAttributeFilter(rt, r.Name, r.Def->Key, r.Def->Value, r.Def->Pattern,
                                 r.Source->GroupName(), {.negate = r.Negate});
     }},
    {ft::kMask,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewMaskFilter(rt, r.Name, r.Def->Pattern, r.Def->Mask, r.Def->MaskCaptured,
                            r.Def->Validate);
     }},
    {ft::kBase64Decode,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewBase64DecodeFilter(rt, r.Name);
     }},
    {ft::kGzipDecompressor,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       // Whether the filter is required comes from the request, not from its definition.
       return NewGzipDecompressorFilter(rt, r.Name, r.Required);
     }},
    {ft::kSplitWithDelimiter,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewSplitWithDelimiterFilter(rt, r.Name, r.Def->Delimiter);
     }},
    {ft::kLogLevelDetector,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       // An empty field name is passed on as it is; the detector itself then falls back to
       // "level".
       return NewLogLevelDetector(rt, r.Name, r.Def->FieldName, r.Def->FallbackValue,
                                  r.Def->Pattern);
     }},
    {ft::kTimestamp,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewTimestampFilter(rt, r.Name, r.Def->TimestampFilterConfig);
     }},
    {ft::kExtractJSONField,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewJSONFieldExtractor(rt, r.Name, r.Def->FieldPath, r.Def->KeepLogIfFailed);
     }},
    {ft::kEnrichment,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewEnrichmentFilter(rt, r.Name, r.Def->Enrichments, *r.Source);
     }},
    {ft::kSourceDetection,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) -> Result<ProcessorPtr> {
       // The settings are optional in the definition, so their absence becomes a build error
       // instead of a dereference of nothing. The lambda names its return type because its two
       // returns, an error and a processor result, would not deduce to one.
       if (!r.Def->SourceDetection) {
         return Errorf("filter %s of type %s has no source detection settings", r.Name,
                       ft::kSourceDetection);
       }
       return NewSourceDetectorFilter(rt, r.Name, *r.Def->SourceDetection, r.SourceGenerator);
     }},
    {ft::kBufferedTrace,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) -> Result<ProcessorPtr> {
       // Trace settings travel in the request's TraceDef, not in Def. get_if gives null when
       // TraceDef holds another kind of settings, and the row answers with an error. The wrapper
       // in Register still demands Def and Source, though this row uses neither.
       if (const auto* def = std::get_if<model::BufferedTraceProcessorDef>(&r.TraceDef)) {
         return NewBufferedTraceProcessor(rt, r.Name, *def);
       }
       return Errorf("filter %s of type %s has no trace settings", r.Name, ft::kBufferedTrace);
     }},
    {ft::kBufferedElasticAPM,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) -> Result<ProcessorPtr> {
       // Tests for its own settings type, so settings meant for another trace filter are refused
       // here rather than misread.
       if (const auto* def = std::get_if<model::BufferedElasticAPMProcessorDef>(&r.TraceDef)) {
         return NewBufferedElasticAPMProcessor(rt, r.Name, *def);
       }
       return Errorf("filter %s of type %s has no trace settings", r.Name,
                     ft::kBufferedElasticAPM);
     }},
    {ft::kBufferedOTLPTrace,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) -> Result<ProcessorPtr> {
       // As with the other trace rows, the alternative held in TraceDef must be the one for this
       // type.
       if (const auto* def = std::get_if<model::BufferedOTLPTraceProcessorDef>(&r.TraceDef)) {
         return NewBufferedOTLPTraceProcessor(rt, r.Name, *def);
       }
       return Errorf("filter %s of type %s has no trace settings", r.Name,
                     ft::kBufferedOTLPTrace);
     }},
    {ft::kLogFilterJavascript,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewLogFilterJavascript(rt, r.Name, r.Def->Script, {.required = r.Required});
     }},
    {ft::kLogTransformerJavascript,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewLogTransformationJavascript(rt, r.Name, r.Def->Script, {.required = r.Required});
     }},
    {ft::kEnrichmentUsingJavascript,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewEnrichmentWithJavascript(rt, r.Name, r.Def->Script, r.Source->GroupName(),
                                          {.required = r.Required});
     }},
    {ft::kDropJSONFields,
     [](const RuntimePtr& rt, const ptypes::FilterRequest& r) {
       return NewDropJSONFieldsFilter(rt, r.Name, r.Def->FieldPaths);
     }},
};

// Each row expects the one argument type that belongs to its constructor. Unlike get_if in the
// filter rows, std::get throws when Args holds another type, so a mismatched request does not come
// back as an error result.
const ptypes::ProcessorRow<RuntimePtr> kProcessorRows[] = {
    {ptypes::ctor::kRegexParser,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::RegexParserArgs>(r.Args);
       // Empty Groups are allowed: the parser then takes the names from the expression.
       return NewRegexParser(rt, r.Name, a.Re, a.Groups);
     }},
    {ptypes::ctor::kFieldAdder,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return NewFieldAdder(rt, r.Name, std::get<ptypes::FieldAdderArgs>(r.Args).Fields);
     }},
    {ptypes::ctor::kRegexFilter,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // No options are given, so the filter runs with the defaults of RegexFilterOptions.
       return NewRegexFilter(rt, r.Name, std::get<ptypes::RegexFilterArgs>(r.Args).Pattern);
     }},
    {ptypes::ctor::kTimeFilter,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::TimeFilterArgs>(r.Args);
       return NewTimeFilter(rt, r.Name, a.Kind, a.Source);
     }},
    {ptypes::ctor::kDefaultLogLevelDetector,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return NewDefaultLogLevelDetector(rt, r.Name);
     }},
    {ptypes::ctor::kFieldMatcher,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::FieldMatcherArgs>(r.Args);
       return NewFieldMatcher(rt, r.Name, a.FieldPath, a.Regex);
     }},
    {ptypes::ctor::kOTLPLogTransformer,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       (void)std::get<ptypes::NameOnlyArgs>(r.Args);
       // The discarded std::get above serves as a check: it throws unless the request carries
       // NameOnlyArgs.
       return NewOTLPLogTransformer(rt, r.Name);
     }},
    {ptypes::ctor::kDetectorFilter,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return NewDetectorFilter(rt, r.Name, std::get<ptypes::DetectorFilterArgs>(r.Args).Def);
     }},
};

}  // namespace

Result<void> Register(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors,
                      std::shared_ptr<const FilterView> rt) {
  // Resolved once, so all rows share the same runtime. The wrappers hold it by shared_ptr, which
  // keeps it alive as long as the registry keeps them.
  const std::shared_ptr<const FilterView> runtime = rt ? rt : NewStaticRuntime({});
  for (const auto& row : kFilterRows) {
    // Copied out of the row so that the wrapper captures plain values and not the loop's
    // reference.
    auto build = row.build;
    auto type = row.type;
    auto r = filters.Register(
        std::string(row.type),
        [build, type, runtime](const ptypes::FilterRequest& req) -> Result<ProcessorPtr> {
          // Checked once for all rows, because they dereference Def and Source freely. The error
          // names both the filter and its type.
          if (req.Def == nullptr || req.Source == nullptr) {
            return Errorf("filter %s of type %s was built without its definition", req.Name,
                          type);
          }
          return build(runtime, req);
        });
    // The first refusal ends the work: filter rows already added are not taken back here, and no
    // processor row is registered.
    if (!r) return r;
  }
  return ptypes::RegisterProcessorRows(processors, kProcessorRows, runtime);
}

}  // namespace fq::workflow::filters
