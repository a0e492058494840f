/*
 * Connects constructor names to the code that builds the matching rule processors. Each table row
 * pairs a name with a lambda that takes the expected argument struct out of the request's variant,
 * maps its fields to the config of one factory and calls it. The rows for histogram generators
 * share a helper that also checks the definition nested in their arguments. Register hands the
 * whole table to the registry together with the runtime the lambdas receive.
 */
#include "fq/workflow/rules/register.h"

#include <atomic>

#include "fq/base/format.h"
#include "fq/metrics/histogram/multi_histogram.h"
#include "fq/model/noop.h"
#include "fq/workflow/rules/generators/generators.h"
#include "fq/workflow/rules/rules.h"
#include "fq/workflow/rules/topk/topk.h"

namespace fq::workflow::rules {
namespace {

using ProcessorPtr = std::shared_ptr<ptypes::LogProcessor>;

// A generator row whose definition is not the kind's is the builder's fault.
template <class D>
Result<const D*> DefOf(const ptypes::ProcessorRequest& r, const ptypes::StatGeneratorArgs& a) {
  // The pointer refers into the request's own arguments, so it must not be kept beyond the call
  // that builds the processor.
  if (const auto* d = std::get_if<D>(&a.Definition)) return d;
  return Errorf("%s was given the definition of another generator", r.Constructor);
}

// Shared path of the generator rows: fetch the arguments, check that the definition is of type D,
// convert the common fields with ParamsOf and call make. The full arguments are passed along as
// well for factories that need more than Params and the definition.
template <class D, class F>
Result<ProcessorPtr> Generator(const RuntimePtr& rt, const ptypes::ProcessorRequest& r, F make) {
  // Throws std::bad_variant_access if the request carries another argument struct, as the std::get
  // calls in the rows below do. A wrong definition inside the right struct is returned as an error
  // instead.
  const auto& a = std::get<ptypes::StatGeneratorArgs>(r.Args);
  auto def = DefOf<D>(r, a);
  if (!def) return std::unexpected(def.error());
  return make(rt, generators::ParamsOf(r.Name, a), **def, a);
}

// The lambdas capture nothing and get the runtime as a parameter, so the table can be a constant
// shared by all registrations.
const ptypes::ProcessorRow<RuntimePtr> kRows[] = {
    {ptypes::ctor::kOccurrenceStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return Generator<ptypes::OccurrenceDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto&) {
             return generators::NewOccurrenceStatGenerator(rt, std::move(p), d);
           });
     }},
    {ptypes::ctor::kNumericCaptureStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return Generator<model::NumericCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto&) {
             return generators::NewNumericCaptureStatGenerator(rt, std::move(p), d);
           });
     }},
    {ptypes::ctor::kDimensionOccurrenceStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // This row and the next accept the same definition type, so DefOf cannot tell a mix-up
       // between them. Only the constructor name decides whether occurrences or numeric values are
       // measured.
       return Generator<model::DimensionCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto&) {
             return generators::NewDimensionOccurrenceStatGenerator(rt, std::move(p), d);
           });
     }},
    {ptypes::ctor::kDimensionNumericStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The one generator row that uses the full arguments: the numeric field's path is not part
       // of Params or of the definition.
       return Generator<model::DimensionCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto& a) {
             return generators::NewDimensionNumericStatGenerator(rt, std::move(p), d,
                                                                 a.NumericFieldPath);
           });
     }},
    {ptypes::ctor::kMultiDimsOccurrenceStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // As with the single-dimension rows, this one and the next share a definition type and
       // differ only in the constructor name.
       return Generator<model::MultiDimsCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto&) {
             return generators::NewMultiDimsOccurrenceStatGenerator(rt, std::move(p), d);
           });
     }},
    {ptypes::ctor::kMultiDimsNumericStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return Generator<model::MultiDimsCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto&) {
             return generators::NewMultiDimsNumericStatGenerator(rt, std::move(p), d);
           });
     }},
    {ptypes::ctor::kRatioProcessor,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The success and failure names of the request become the prefixes under which the ratio
       // processor keeps its two counts.
       const auto& a = std::get<ptypes::RatioProcessorArgs>(r.Args);
       return NewRatioProcessor(rt, r.Name,
                                {.tag = a.Tag,
                                 .logical_source = a.LogicalSource,
                                 .success_prefix = a.SuccessName,
                                 .success_pattern = a.SuccessPattern,
                                 .failure_prefix = a.FailureName,
                                 .failure_pattern = a.FailurePattern,
                                 .interval = a.Interval,
                                 .retention = a.Retention,
                                 .collector = a.Collector});
     }},
    {ptypes::ctor::kDistinctCountStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The request's name is not passed on here, unlike in the other rows. The factory gets only
       // the runtime and the config.
       const auto& a = std::get<ptypes::DistinctCountArgs>(r.Args);
       return NewDistinctCountStatGenerator(rt, {.tag = a.Tag,
                                                 .src_id = a.SourceID,
                                                 .field = a.Field,
                                                 .mode = a.AgentMode,
                                                 .interval = a.Interval,
                                                 .health = a.HealthManager,
                                                 .aggregator = a.AggregatorClient,
                                                 .events = a.EventManager,
                                                 .collector = a.Collector});
     }},
    {ptypes::ctor::kTracer,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::TracerArgs>(r.Args);
       return NewTracer(rt, r.Name,
                        {.tag = a.Tag,
                         .logical_source = a.LogicalSource,
                         .interval = a.Interval,
                         .retention = a.Retention,
                         .def = a.Def,
                         .collector = a.Collector,
                         .notifier = a.Notifier});
     }},
    {ptypes::ctor::kClusterer,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::ClustererArgs>(r.Args);
       return NewClusterer(rt, r.Name, {.provider = a.Provider, .def = a.Def});
     }},
    {ptypes::ctor::kTopK,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The agent mode travels in the config next to the clients, and the factory receives all of
       // them whatever the mode is.
       const auto& a = std::get<ptypes::TopKArgs>(r.Args);
       return topk::NewForAgentMode(rt, r.Name, a.Def,
                                    {.pusher = a.Pusher,
                                     .events = a.EventManager,
                                     .health = a.HealthManager,
                                     .aggregator = a.AggregatorClient,
                                     .mode = a.AgentMode});
     }},
    {ptypes::ctor::kOpenTSDBProcessor,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The collector may be null. The processor then parses lines without enqueuing anything.
       const auto& a = std::get<ptypes::OpenTSDBArgs>(r.Args);
       return NewOpenTSDBProcessor(rt, r.Name, a.SourceID, a.Collector);
     }},
    {ptypes::ctor::kLogToMetricJavascriptTransformer,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The script is handed over as text and loaded when the processor starts, so a bad script
       // does not show up as an error of this row.
       const auto& a = std::get<ptypes::JavascriptTransformerArgs>(r.Args);
       return NewLogToMetricJavascriptTransformer(rt, r.Name, a.SourceID, a.Script, a.Collector);
     }},
    {ptypes::ctor::kAnomalyContextRecorder,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The request's Capacity becomes the recorder's size, while the byte and age limits keep
       // their names.
       const auto& a = std::get<ptypes::AnomalyContextRecorderArgs>(r.Args);
       return NewAnomalyContextRecorder(rt, r.Name,
                                        {.size = a.Capacity,
                                         .byte_limit = a.ByteLimit,
                                         .age_limit = a.AgeLimit,
                                         .pooled = a.Pooled});
     }},
    {ptypes::ctor::kIncomingLineTracker,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       // The group name takes the place of the source ID, so a group "web" yields histograms named
       // "web|incoming_lines" and "web|incoming_bytes". Event subscriptions in aggregator mode use
       // the same names as their scope.
       const auto& a = std::get<ptypes::IncomingLineTrackerArgs>(r.Args);
       return NewIncomingLineTracker(rt, r.Name,
                                     {.tag = a.Tag,
                                      .logical_source = a.LogicalSource,
                                      .src_id = a.GroupName,
                                      .retention = a.Retention,
                                      .collector = a.Collector,
                                      .calculate_anomalies = a.EnableIncomingLineAnomalies,
                                      .report_interval = a.ReportInterval,
                                      .parent = a.ParentSource});
     }},
    {ptypes::ctor::kNoOpIncomingLineTracker,
     [](const RuntimePtr&, const ptypes::ProcessorRequest& r) {
       (void)std::get<ptypes::IncomingLineTrackerArgs>(r.Args);
       // The builder may have named it in full already.
       std::string_view name = r.Name;
       // The constructor appends this suffix itself. "api-incoming-line-tracker" is therefore cut
       // to "api" and ends up as "api-incoming-line-tracker" again, where an uncut name would
       // carry the suffix twice. A name without the suffix is used as it is.
       if (name.ends_with("-incoming-line-tracker")) {
         name.remove_suffix(std::string_view("-incoming-line-tracker").size());
       }
       // The name is a view into the request. That is enough, because the processor formats it
       // into a string of its own during construction.
       return NewNoOpIncomingLineTracker(name);
     }},
};

}  // namespace

// Makes every row of the table available in the given registry and returns the registry's error,
// if there is one.
Result<void> Register(ptypes::ProcessorRegistry& processors, RuntimePtr rt) {
  // A null runtime is replaced by a static one with default settings, so the factories are not
  // handed a null pointer they would dereference.
  return ptypes::RegisterProcessorRows(processors, kRows, rt ? rt : NewStaticRuntime({}));
}

}  // namespace fq::workflow::rules
