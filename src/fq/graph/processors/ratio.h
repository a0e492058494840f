// The ratio processor ("ratio" nodes): matches the raw text of every log item against a success
// pattern and a failure pattern, counts the matches per group on two metrics
// ("<base>_success" and "<base>_failure"), and at every flush replaces the group's two counts by
// one item "<base>.ratio" = failures / (successes + failures).
//
// The counts are kept by one metric reporter, with one histogram per group and metric; the
// reporter's flushed items pass through the ratio step before they reach the node's flusher.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/registry.h"
#include "fq/item/factory.h"
#include "fq/text/patterns/pattern_manager.h"

namespace fq::graph::processors {

struct RatioAnomalySettings {
  Duration AnomalyConfidencePeriod{0};
  double AnomalyTolerance = 0;
  bool SkipEmptyIntervals = false;
  bool OnlyReportNonZero = false;
  double AnomalyCoefficient = 0;
};

struct RatioProcessorDef {
  std::string MetricName;  // empty: the node name
  std::shared_ptr<const text::patterns::PatternManager> SuccessPattern;
  std::shared_ptr<const text::patterns::PatternManager> FailurePattern;
  Duration Interval{std::chrono::seconds(60)};
  Duration Retention{std::chrono::hours(3)};
  RatioAnomalySettings AnomalySettings;
  bool EnableReportingInPrometheus = false;
  std::vector<std::string> GroupBy;
  int64_t MaxHistogramsAllowed = 1000;
  Duration HistogramEvictionInterval{std::chrono::minutes(5)};
};

// Replaces one group's success and failure counts (keyed by visible name) by the ratio item;
// every other item passes unchanged.
class RatioMetricProcessor {
 public:
  RatioMetricProcessor(std::string base, std::shared_ptr<item::Factory> factory);
  Result<item::Items> Process(std::map<std::string, std::unique_ptr<item::Item>> items) const;

 private:
  std::string failure_metric_name_;
  std::string success_metric_name_;
  std::string ratio_metric_name_;
  std::shared_ptr<item::Factory> factory_;
};

// Named "<node>-ratio-buffer". Fails for a missing pattern or a group-by expression that does
// not compile.
Result<std::shared_ptr<BufferProcessor>> NewRatioProcessor(
    std::shared_ptr<const reporters::RunReporterRuntime> runtime, const std::string& node_name,
    RatioProcessorDef def);

// The definition of a configured "ratio" node, defaults and the run's anomaly settings applied.
Result<RatioProcessorDef> RatioDefFromNode(const config::v3::Node& node,
                                           const model::RunSettings& settings);

NodeType RatioNodeType();

}  // namespace fq::graph::processors
