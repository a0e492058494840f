/*
 * Builds one sample component for each kind of rule processor and registers it under its name. The
 * makers fill in small fixed settings and create the processor on a runtime made anew for that
 * call. Sample turns the result into a component through frame::AsComponent, while the ratio
 * processor goes through Reported. The table holds only factories, so a processor comes into being
 * when one of them is called, and a maker's error travels out of that call.
 */
#include "fq/workflow/rules/rules.h"

#include <atomic>

#include "fq/base/format.h"
#include "fq/metrics/histogram/multi_histogram.h"
#include "fq/model/noop.h"
#include "fq/workflow/frame/frame.h"
#include "fq/workflow/rules/generators/generators.h"
#include "fq/workflow/rules/topk/topk.h"
#include "samples/workflow/samples.h"

namespace fq::workflow::rules {

namespace {

RuntimePtr SampleRuntime() { return NewStaticRuntime({}); }

// The settings shared by the six generators that take generators::Params. Each call makes its own
// collector, so two generators never share one. With an interval of 60 seconds and a retention of
// 3 hours, a generator is asked to keep the span of 180 intervals.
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

// Wraps a maker into a list with a single factory. The maker must take a runtime and return a
// Result around a processor pointer. It is captured by value because the factory outlives this
// call and may be called many times.
template <class F>
ComponentSamples Sample(F make) {
  return {[make]() -> Result<std::unique_ptr<Component>> {
    auto p = make(SampleRuntime());
    if (!p) return std::unexpected(p.error());
    // The local result is given up here, so the component takes over this reference to the
    // processor.
    return frame::AsComponent(std::move(*p));
  }};
}

// A processor whose own health record is empty (the ratio processor), as a component: the
// record names its kind and reads "ok" while it runs.
class Reported final : public Component {
 public:
  Reported(std::shared_ptr<ptypes::LogProcessor> p, std::string kind)
      : p_(std::move(p)), kind_(std::move(kind)) {}
  // Stops the processor directly, whatever running_ says. The processor therefore has to accept a
  // Stop without an earlier Start, and a second one after Stop. The body runs before the members
  // are destroyed, so head_ still exists while the processor stops. The result is dropped because
  // a destructor has no way to return it.
  ~Reported() override { (void)p_->Stop(Background()); }
  std::string Name() const override { return p_->Name(); }
  // The exchange makes a repeated Start return Ok without reaching the processor again. The
  // processor gets head_, a member rather than a local, since it may use the head long after this
  // call returns.
  Result<void> Start(const Context&) override {
    if (running_.exchange(true)) return Ok();
    return p_->Start(head_);
  }
  // Only the call that turns running_ from true to false reaches the processor; a Stop before
  // Start, or a second one, returns Ok at once.
  Result<void> Stop(const Context& deadline) override {
    if (!running_.exchange(false)) return Ok();
    return p_->Stop(deadline);
  }
  // Starts from the processor's own record so that whatever it does report is kept, then
  // overwrites the status from running_ and adds the kind under "component".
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

// Registers in table order and returns the first refusal. Names registered before it stay in the
// registry, as nothing here takes them back.
Result<void> RegisterSamples(ComponentRegistry& registry) {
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
         // The numeric field is a separate argument here: values of "latency" are grouped by
         // "code". The multi-dimension variant below names its numeric field inside the definition
         // instead.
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
         // Written out instead of using Sample because the result must be wrapped in Reported.
         // Success and failure each have their own pattern and metric prefix: a line with "ok" is
         // meant for "group|logins_success", one with "failed" for "group|logins_failure".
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
         // The named group marks the part of the line to be ranked: in "bob logged in" the first
         // match captures user = "bob". The doubled backslash reaches the regex as a single one.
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
         // The script ignores its input and assigns a constant object, so each line it runs on
         // gives the name 'lines' with the value 1.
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
    // The name is copied into a string, while the table's views point at literals.
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::workflow::rules
