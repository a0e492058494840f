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
using Build = Result<ProcessorPtr> (*)(const RuntimePtr&, const ptypes::ProcessorRequest&);

struct Row {
  std::string_view ctor;
  Build build;
};

// A generator row whose definition is not the kind's is the builder's fault.
template <class D>
Result<const D*> DefOf(const ptypes::ProcessorRequest& r, const ptypes::StatGeneratorArgs& a) {
  if (const auto* d = std::get_if<D>(&a.Definition)) return d;
  return Errorf("%s was given the definition of another generator", r.Constructor);
}

template <class D, class F>
Result<ProcessorPtr> Generator(const RuntimePtr& rt, const ptypes::ProcessorRequest& r, F make) {
  const auto& a = std::get<ptypes::StatGeneratorArgs>(r.Args);
  auto def = DefOf<D>(r, a);
  if (!def) return std::unexpected(def.error());
  return make(rt, generators::ParamsOf(r.Name, a), **def, a);
}

const Row kRows[] = {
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
       return Generator<model::DimensionCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto&) {
             return generators::NewDimensionOccurrenceStatGenerator(rt, std::move(p), d);
           });
     }},
    {ptypes::ctor::kDimensionNumericStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       return Generator<model::DimensionCaptureDef>(
           rt, r, [](const RuntimePtr& rt, generators::Params p, const auto& d, const auto& a) {
             return generators::NewDimensionNumericStatGenerator(rt, std::move(p), d,
                                                                 a.NumericFieldPath);
           });
     }},
    {ptypes::ctor::kMultiDimsOccurrenceStatGenerator,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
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
       const auto& a = std::get<ptypes::OpenTSDBArgs>(r.Args);
       return NewOpenTSDBProcessor(rt, r.Name, a.SourceID, a.Collector);
     }},
    {ptypes::ctor::kLogToMetricJavascriptTransformer,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::JavascriptTransformerArgs>(r.Args);
       return NewLogToMetricJavascriptTransformer(rt, r.Name, a.SourceID, a.Script, a.Collector);
     }},
    {ptypes::ctor::kAnomalyContextRecorder,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
       const auto& a = std::get<ptypes::AnomalyContextRecorderArgs>(r.Args);
       return NewAnomalyContextRecorder(rt, r.Name,
                                        {.size = a.Capacity,
                                         .byte_limit = a.ByteLimit,
                                         .age_limit = a.AgeLimit,
                                         .pooled = a.Pooled});
     }},
    {ptypes::ctor::kIncomingLineTracker,
     [](const RuntimePtr& rt, const ptypes::ProcessorRequest& r) {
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
       if (name.ends_with("-incoming-line-tracker")) {
         name.remove_suffix(std::string_view("-incoming-line-tracker").size());
       }
       return NewNoOpIncomingLineTracker(name);
     }},
};

// A request whose arguments are not the row's record is the builder's fault, reported as such.
template <class F>
Result<ProcessorPtr> Guarded(std::string_view ctor, F&& f) {
  try {
    return f();
  } catch (const std::bad_variant_access&) {
    return Errorf("%s was given the arguments of another constructor", ctor);
  }
}

}  // namespace

Result<void> RegisterRows(ptypes::ProcessorRegistry& processors, RuntimePtr rt) {
  auto runtime_of = [rt] { return rt ? rt : ProcessRuntime(); };
  for (const auto& row : kRows) {
    auto build = row.build;
    auto ctor = row.ctor;
    auto r = processors.Register(
        std::string(row.ctor),
        [build, ctor, runtime_of](const ptypes::ProcessorRequest& req) -> Result<ProcessorPtr> {
          return Guarded(ctor, [&] { return build(runtime_of(), req); });
        });
    if (!r) return r;
  }
  return Ok();
}

namespace {

RuntimePtr SampleRuntime() { return NewStaticRuntime({}); }

generators::Params SampleParams() {
  generators::Params p;
  p.pipe_name = "sample";
  p.src_id = "group";
  p.stat_agg_key = "1a2b";
  p.interval = std::chrono::seconds(60);
  p.retention = std::chrono::hours(3);
  p.sc = std::make_shared<metrics::histogram::NoOpStatCollector>();
  return p;
}

template <class F>
ComponentSamples Sample(F make) {
  return {[make]() -> Result<std::unique_ptr<Component>> {
    auto p = make(SampleRuntime());
    if (!p) return std::unexpected(p.error());
    return frame::AsComponent(std::move(*p));
  }};
}

// A processor whose own health record is empty (the ratio processor), as a component: the
// record names its kind and reads "ok" while it runs.
class Reported final : public Component {
 public:
  Reported(std::shared_ptr<ptypes::LogProcessor> p, std::string kind)
      : p_(std::move(p)), kind_(std::move(kind)) {}
  ~Reported() override { (void)p_->Stop(Background()); }
  std::string Name() const override { return p_->Name(); }
  Result<void> Start(const Context&) override {
    if (running_.exchange(true)) return Ok();
    return p_->Start(head_);
  }
  Result<void> Stop(const Context& deadline) override {
    if (!running_.exchange(false)) return Ok();
    return p_->Stop(deadline);
  }
  fq::Health Health() override {
    fq::Health h = p_->Health();
    h.Status = std::string(running_ ? kHealthOK : kHealthNOK);
    h.Metrics.Set("component", Value(kind_));
    return h;
  }

 private:
  std::shared_ptr<ptypes::LogProcessor> p_;
  const std::string kind_;
  frame::NoOpHead head_;
  std::atomic<bool> running_{false};
};

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  const std::pair<std::string_view, ComponentSamples> types[] = {
      {"workflow_occurrence_stat_generator", Sample([](RuntimePtr rt) {
         ptypes::OccurrenceDef def;
         def.MetricPrefix = "group|errors";
         return generators::NewOccurrenceStatGenerator(rt, SampleParams(), def);
       })},
      {"workflow_numeric_capture_stat_generator", Sample([](RuntimePtr rt) {
         model::NumericCaptureDef def;
         def.FieldPath = "latency";
         def.GeneratedMetricPrefix = "group|requests_latency";
         return generators::NewNumericCaptureStatGenerator(rt, SampleParams(), def);
       })},
      {"workflow_dimension_occurrence_stat_generator", Sample([](RuntimePtr rt) {
         model::DimensionCaptureDef def;
         def.FieldPath = "code";
         def.GeneratedMetricPrefix = "group|status_code";
         def.MaxHistogramsAllowed = 100;
         return generators::NewDimensionOccurrenceStatGenerator(rt, SampleParams(), def);
       })},
      {"workflow_dimension_numeric_stat_generator", Sample([](RuntimePtr rt) {
         model::DimensionCaptureDef def;
         def.FieldPath = "code";
         def.GeneratedMetricPrefix = "group|status_code";
         def.MaxHistogramsAllowed = 100;
         return generators::NewDimensionNumericStatGenerator(rt, SampleParams(), def, "latency");
       })},
      {"workflow_multi_dims_occurrence_stat_generator", Sample([](RuntimePtr rt) {
         model::MultiDimsCaptureDef def;
         def.FieldPaths = {"method", "status"};
         def.MultiDimsMetricPrefix = "group|requests";
         def.MaxHistogramsAllowed = 100;
         return generators::NewMultiDimsOccurrenceStatGenerator(rt, SampleParams(), def);
       })},
      {"workflow_multi_dims_numeric_stat_generator", Sample([](RuntimePtr rt) {
         model::MultiDimsCaptureDef def;
         def.FieldPaths = {"endpoint"};
         def.MultiDimsMetricPrefix = "group|latency";
         def.NumericDimension = "duration";
         def.MaxHistogramsAllowed = 100;
         return generators::NewMultiDimsNumericStatGenerator(rt, SampleParams(), def);
       })},
      {"workflow_ratio_processor", {[]() -> Result<std::unique_ptr<Component>> {
         auto p = NewRatioProcessor(
             SampleRuntime(), "sample",
             {.tag = "",
              .logical_source = "",
              .success_prefix = "group|logins_success",
              .success_pattern = Regex::MustCompile("ok"),
              .failure_prefix = "group|logins_failure",
              .failure_pattern = Regex::MustCompile("failed"),
              .interval = std::chrono::seconds(60),
              .retention = std::chrono::hours(3),
              .collector =
                  std::make_shared<metrics::histogram::StatCollectorWithResetAfterPeek>()});
         if (!p) return std::unexpected(p.error());
         return std::unique_ptr<Component>(std::make_unique<Reported>(*p, "ratio_processor"));
       }}},
      {"workflow_distinct_count_stat_generator", Sample([](RuntimePtr rt) {
         DistinctCountConfig c;
         c.src_id = "group";
         c.field = "user";
         c.mode = "standalone";
         c.interval = std::chrono::seconds(60);
         c.collector = std::make_shared<metrics::histogram::NoOpStatCollector>();
         return NewDistinctCountStatGenerator(rt, c);
       })},
      {"workflow_tracer", Sample([](RuntimePtr rt) {
         TracerConfig c;
         c.interval = std::chrono::seconds(60);
         c.retention = std::chrono::hours(3);
         c.def.IDFieldPaths = {"req"};
         c.def.IsStartedFieldPath = "trace-started";
         c.def.IsFinishedFieldPath = "trace-finished";
         c.def.GeneratedMetricPrefix = "group|checkout";
         c.def.MaxDuration = std::chrono::seconds(5);
         c.collector = std::make_shared<metrics::histogram::NoOpStatCollector>();
         return NewTracer(rt, "sample", c);
       })},
      {"workflow_clusterer", Sample([](RuntimePtr rt) {
         model::ClusterDef def;
         def.SourceDef.Tag = "sample";
         auto rule = std::make_shared<model::ClusterRule>();
         rule->Name = "patterns";
         def.Rule = rule;
         return NewClusterer(rt, "sample", {.provider = nullptr, .def = def});
       })},
      {"workflow_topk_processor", Sample([](RuntimePtr rt) {
         model::TopKDef def;
         def.Pattern = Regex::MustCompile("(?P<user>\\w+)");
         def.K = 10;
         def.Interval = std::chrono::seconds(60);
         return topk::NewForAgentMode(rt, "sample", def, {.mode = "standalone"});
       })},
      {"workflow_open_tsdb_processor", Sample([](RuntimePtr rt) {
         return NewOpenTSDBProcessor(rt, "sample", "group",
                                     std::make_shared<metrics::histogram::NoOpStatCollector>());
       })},
      {"workflow_log_to_metric_javascript_transformer", Sample([](RuntimePtr rt) {
         return NewLogToMetricJavascriptTransformer(
             rt, "sample", "group", "log = {name: 'lines', value: 1}",
             std::make_shared<metrics::histogram::NoOpStatCollector>());
       })},
      {"workflow_anomaly_context_recorder",
       Sample([](RuntimePtr rt) { return NewAnomalyContextRecorder(rt, "sample", {.size = 5}); })},
      {"workflow_incoming_line_tracker", Sample([](RuntimePtr rt) {
         return NewIncomingLineTracker(
             rt, "sample",
             {.src_id = "group",
              .retention = std::chrono::hours(3),
              .collector = std::make_shared<metrics::histogram::NoOpStatCollector>(),
              .report_interval = std::make_shared<model::NoOpReportIntervalConfigurator>(
                  std::chrono::seconds(60))});
       })},
  };
  for (const auto& [name, samples] : types) {
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::workflow::rules
