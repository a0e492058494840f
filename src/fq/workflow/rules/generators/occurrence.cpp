/*
 * Counts occurrences: each log line that reaches Process adds the value 1 to a single histogram,
 * whatever the line contains. The constructor builds that histogram from the shared Params and the
 * occurrence definition. The factory wraps the generator for the pipe, and ParamsOf translates the
 * registry's argument struct into the Params it takes.
 */
#include "fq/workflow/rules/generators/generators.h"

namespace fq::workflow::rules::generators {
namespace {

class OccurrenceStatGenerator final : public SingleHistogramGenerator {
 public:
  OccurrenceStatGenerator(RuntimePtr rt, Params p, const ptypes::OccurrenceDef& def)
      : SingleHistogramGenerator(
            std::move(rt), p.pipe_name,
            {.suffix = "-occurrence-stat-generator",
             .component = "occurrence_stat_generator",
             .ratio = false},
            p,
            "Occurrence stat generator couldn't subscribe to %s events. err: %v, generator "
            "name: %s") {
    // A failed build does not abort construction. The error is kept and Process consults it
    // through HistogramError().
    Build(RuleHistogram(p, def.MetricPrefix,
                        LayerDefs(p, kOccurrenceLayers, def.EnabledStats, def.AnomalySettings),
                        nullptr, {}),
          "Failed to build histogram for occurrence generator %s. Occurrence processor won't "
          "work, err: %v",
          Name());
  }

  LogProcessResult Process(model::Log&) override {
    // Checked before histogram() is touched, so a generator whose build failed refuses the line
    // instead of recording it.
    if (HistogramError()) return Refuse();
    histogram().RecordValue(1);
    Hit();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override { return ""; }
};

}  // namespace

// Copies field by field under different names, so a new generator argument has to be added here
// too before a generator can see it.
Params ParamsOf(const std::string& pipe_name, const ptypes::StatGeneratorArgs& a) {
  return {.pipe_name = pipe_name,
          .tag = a.Tag,
          .logical_source = a.LogicalSource,
          .src_id = a.SourceID,
          .report_in_prometheus = a.ReportToPrometheus,
          .stat_agg_key = a.AggregationKey,
          .interval = a.Interval,
          .retention = a.Retention,
          .sc = a.Collector,
          .granular_metrics = a.GranularMetrics};
}

Result<ProcessorPtr> NewOccurrenceStatGenerator(RuntimePtr rt, Params params,
                                                ptypes::OccurrenceDef def) {
  return frame::Make<OccurrenceStatGenerator>(std::move(rt), std::move(params), def);
}

}  // namespace fq::workflow::rules::generators
