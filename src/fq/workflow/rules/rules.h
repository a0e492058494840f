// The workflow's rule processors besides the stat generators (generators/generators.h): ratios,
// distinct counts, top-K tables, OpenTSDB and script metrics, the tracer, the clusterer, the
// incoming-line tracker and the anomaly context recorder.
//
//   auto p = NewRatioProcessor(rt, "wf-src-logins", {.success_prefix = "group|logins_success",
//                                                   ...});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/data_size.h"
#include "fq/base/regex.h"
#include "fq/workflow/frame/frame.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::rpc::v1 {
class Aggregator;
}  // namespace fq::rpc::v1

namespace fq::workflow::rules {

using frame::LogProcessResult;

struct RatioProcessorConfig {
  std::string tag;             // may be empty
  std::string logical_source;  // may be empty
  std::string success_prefix;  // the success histogram's name
  RegexPtr success_pattern;    // absent: matches no line
  std::string failure_prefix;
  RegexPtr failure_pattern;
  Duration interval{0};
  Duration retention{0};
  std::shared_ptr<metrics::histogram::StatCollector> collector;
};

// "%s-ratio-processor": counts the lines matching either pattern (anywhere in the raw line) per
// interval, each in its own histogram of one multi-histogram; never stops a line. A
// multi-histogram that cannot be built is logged and the processor counts nothing.
Result<std::shared_ptr<ptypes::LogProcessor>> NewRatioProcessor(RuntimePtr rt,
                                                                std::string_view pipe_name,
                                                                RatioProcessorConfig config);

struct DistinctCountConfig {
  std::string tag;
  std::string src_id;  // the source's group name
  std::string field;   // the field whose distinct values are counted
  model::AgentMode mode;
  Duration interval{0};
  std::shared_ptr<model::HealthManager> health;     // the send queue's; the runtime's when absent
  std::shared_ptr<rpc::v1::Aggregator> aggregator;  // processor mode
  std::shared_ptr<model::EventManager> events;      // aggregator mode
  std::shared_ptr<metrics::histogram::StatCollector> collector;  // standalone, aggregator
};

// "%s|%s_distinct.count" of the group and field: counts the field's distinct values per
// interval. Standalone and aggregator modes report the estimate under that name; processor mode
// sends the sketch to the aggregator about five times an interval (never more often than every
// 5 s), each request expiring after one interval, queued ones merged into one; aggregator mode
// also merges the "add-distinct-count" events scoped by that name. Other modes only collect.
// The last partial interval is reported (sent) at Stop.
Result<std::shared_ptr<ptypes::LogProcessor>> NewDistinctCountStatGenerator(
    RuntimePtr rt, DistinctCountConfig config);

// "%s-open-tsdb-processor": each line holding "put <metric> <timestamp> <value> [k=v ...]"
// gives one metric "<src_id>|<metric>" to the collector (its stamp whole seconds, or
// milliseconds when written with 13 digits); a put line whose stamp or value does not read is
// an error. Every line goes on.
Result<std::shared_ptr<ptypes::LogProcessor>> NewOpenTSDBProcessor(
    RuntimePtr rt, std::string_view name, std::string src_id,
    std::shared_ptr<metrics::histogram::StatCollector> sc);

// "%s-log-to-metric-javascript-transformer": runs the script on each line ("log" = the line) and
// hands the object it leaves in "log" ("name", "value", optional "timestamp" and "tags") to the
// collector as "<src_id>|<name>". Every line goes on.
Result<std::shared_ptr<ptypes::LogProcessor>> NewLogToMetricJavascriptTransformer(
    RuntimePtr rt, std::string_view name, std::string src_id, std::string script,
    std::shared_ptr<metrics::histogram::StatCollector> sc);

struct TracerConfig {
  std::string tag;             // may be empty
  std::string logical_source;  // may be empty
  Duration interval{0};        // the report interval
  Duration retention{0};       // the latency histogram's
  model::TraceCaptureDef def;
  std::shared_ptr<metrics::histogram::StatCollector> collector;
  std::shared_ptr<model::Notifier> notifier;
};

// "%s-tracer": pairs the start and finish lines of one trace identifier (the "[field=value]" of
// each identifier field, in order). A finish within the maximum duration is a success, its
// latency in nanoseconds going into the histogram named by the prefix; a later finish, or none
// (the open trace evicted about a second after the maximum duration, or at Stop), is a failure,
// notified as "Event Trace Timeout". "<prefix>.success" and "<prefix>.failure" are reported every
// interval once either happened. Start lines and lines without the identifier stop.
Result<std::shared_ptr<ptypes::LogProcessor>> NewTracer(RuntimePtr rt, std::string_view name,
                                                        TracerConfig config);

struct ClustererConfig {
  std::shared_ptr<ptypes::MetricProvider> provider;  // the store's pattern side
  model::ClusterDef def;                             // a rule retention of 0 reads as one hour
};

// "%s-clusterer": reduces each line to its pattern text, assigns it to a log pattern (the
// prefix-tree parser, or the distance algorithm when FQ_CLUSTERING_ALGO is "distance") and, when
// the rule's load frequency is positive, hands the line to the provider as a sample of its
// pattern. Patterns unseen for longer than the retention are retired every 10 minutes (or
// FQ_CLUSTER_RETIRE_INTERVAL). Health reads "nok" above five errors in ten minutes.
Result<std::shared_ptr<ptypes::LogProcessor>> NewClusterer(RuntimePtr rt,
                                                           std::string_view pipe_name,
                                                           ClustererConfig config);
// A clusterer's live patterns, in order of creation; empty for any other processor.
std::vector<std::shared_ptr<model::ClusterData>> GetAllClusters(const ptypes::LogProcessor& p);

struct ContextRecorderConfig {
  int64_t size = 0;  // records; 0 or less: 1000
  std::optional<Size> byte_limit{};
  std::optional<Duration> age_limit{};
  bool pooled = false;  // the pipe recycles its records through a pool
};

// "%s-anomaly-context-recorder": keeps a copy of the recent lines that reach it, bounded by
// count, bytes and age, for anomaly captures; it is also a ptypes::ContextProvider
// whose Read still answers after its pipe stopped.
Result<std::shared_ptr<ptypes::LogProcessor>> NewAnomalyContextRecorder(
    RuntimePtr rt, std::string_view pipe_name, ContextRecorderConfig config);

struct IncomingLineTrackerConfig {
  std::string tag{};             // may be empty
  std::string logical_source{};  // may be empty
  std::string src_id{};          // the source's group name
  Duration retention{0};
  std::shared_ptr<metrics::histogram::StatCollector> collector{};
  bool calculate_anomalies = false;
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval{};
  // The parent source's type and short group name, when the source has one.
  std::optional<std::pair<std::string, std::string>> parent{};
};

// "%s-incoming-line-tracker": counts the lines and bytes of a source per report interval in the
// histograms "<src_id>|incoming_lines" and "<src_id>|incoming_bytes" (with an anomaly score of
// each when asked) and adds them to the Prometheus incoming statistics. It follows the report
// interval of `report_interval` (5 s for a tracker built while onboarding), rebuilding its
// histograms when it changes. It heads every source-level pipe, so it never stops a line: while
// a histogram cannot be built it records nothing, says so once an interval and passes the line.
Result<std::shared_ptr<ptypes::LogProcessor>> NewIncomingLineTracker(
    RuntimePtr rt, std::string_view pipe_name, IncomingLineTrackerConfig config);

// The tracker of an aggregator whose incoming metrics stay on the processors: passes every line
// and reports an empty health record.
Result<std::shared_ptr<ptypes::LogProcessor>> NewNoOpIncomingLineTracker(
    std::string_view pipe_name);

}  // namespace fq::workflow::rules
