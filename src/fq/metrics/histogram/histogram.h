// The layered histogram: layer 0 takes every recorded value, each upper layer one value per
// interval of its resolution (the average, sum or maximum of the layer below), and each layer
// reports its enabled statistics when it is rolled up into the layer above.
//
// Recording is a push into a bounded lock-free ring (100 values); at each of its interval ends a
// started histogram drains it into layer 0 and runs the roll-ups. A histogram has no thread or
// ticker of its own: its next interval end is one entry in a schedule of every histogram's on the
// runtime's clock (one call armed on the clock for the earliest; ends that fall due together are
// taken at one firing, their turns in one job), and its turns run on a small pool shared by
// every histogram ("histogram"), so a histogram per source costs no thread and an idle one a few
// hundred bytes of timing. Every time the histogram reads comes from the runtime's clock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/metrics/histogram/contracts.h"

namespace fq::metrics::histogram {

// What the options set; fixed once the histogram is built.
struct HistogramSettings {
  std::string tag;
  std::string logical_source;
  std::vector<KeyVal> custom_attrs;
  std::string src_id;
  std::string stat_agg_key;
  std::vector<std::string> stat_agg_dimension_values;
  std::string owner;
  std::string reporter;
  std::string group;
  bool initial_report = false;
  bool reporting_in_prometheus = false;
  bool remote_aggregator_disabled = false;
  bool child = false;
  bool idle_record = false;
};

using Option = std::function<void(HistogramSettings&)>;

// The backend history preload needs both.
Option WithTagAndLogicalSource(std::string tag, std::string logical_source);
// One attribute per entry, in key order, passed to every report.
Option WithCustomAttrs(const std::map<std::string, std::string>& attrs);
// The source whose custom tags become Prometheus labels.
Option WithSrcID(std::string src_id);
// The aggregator key and dimension values of remote layers.
Option WithStatAggMeta(std::string key, std::vector<std::string> dimension_values);
// Names the histogram "<owner>|<name>" in logs, health and the statistics server.
Option WithOwner(std::string owner);
Option WithReporterAndGroupName(std::string reporter, std::string group);
// Reports once as soon as the histogram starts, before any value.
Option WithInitialReport();
Option WithReportingInPrometheus();
// Keeps every layer local in processor and aggregator modes.
Option WithRemoteAggregatorDisabled();
// Never rolls up on its own ticks: its parent does.
Option WithChildHistogram();
// For the many histograms that may never take a value but zeros (a source announced and never
// written to): while every value recorded is +0, the layers are a few counts and the times of
// the upper layer's points, and the layers are made, holding what those counts stand for, at
// the first other value. Reports, the statistics server's view and health are the same either
// way. Taken where both layers would be plain local ones reporting to the collector only, of no
// statistics but count, sum, avg, max and min, with no preload and the trace level off when the
// histogram is made; otherwise the layers are made at once.
Option WithIdleRecord();

// Validates the definitions, makes one layer per definition and, when FQ_INIT_HISTOGRAM_FROM_
// BACKEND is "1" and a tag and logical source are set, preloads layer 1 from the backend. The
// histogram is made stopped. `runtime` must outlive it.
Result<std::shared_ptr<Histogram>> NewHistogram(const HistogramRuntime& runtime, std::string name,
                                                std::vector<LayerDef> defs,
                                                std::shared_ptr<StatCollector> collector,
                                                std::vector<Option> options = {});
// The same with definitions shared by many histograms (made by the thousand from one set).
Result<std::shared_ptr<Histogram>> NewHistogram(const HistogramRuntime& runtime, std::string name,
                                                std::shared_ptr<const std::vector<LayerDef>> defs,
                                                std::shared_ptr<StatCollector> collector,
                                                std::vector<Option> options = {});

// The histogram, or a NoOpHistogram when it could not be made: for callers that log the error
// and carry on without statistics.
std::shared_ptr<Histogram> OrNoOp(Result<std::shared_ptr<Histogram>> built);

// The definitions' first fault in the order the histogram checks them.
Result<void> ValidateLayerDefs(const std::vector<LayerDef>& defs);

// The interval task's tick: layer 1's resolution, or in processor mode (unless the remote
// aggregator is disabled) the processor report interval for it.
Duration TickFor(const model::AgentMode& mode, bool remote_aggregator_disabled,
                 Duration layer1_resolution);

}  // namespace fq::metrics::histogram
