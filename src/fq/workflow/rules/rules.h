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

}  // namespace fq::workflow::rules
