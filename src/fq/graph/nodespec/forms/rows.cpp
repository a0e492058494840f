// The rows processor and input forms share, and the rows of a settings record.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::nodespec::forms {
namespace {

using FieldInfo = codec::RecordBase::FieldInfo;

// The form type of a key's value kind; empty for a kind a note must name.
std::string KindType(const FieldInfo& f) {
  switch (f.kind) {
    case codec::FieldKind::kText:
      return "text";
    case codec::FieldKind::kBool:
      return "bool";
    case codec::FieldKind::kSigned:
    case codec::FieldKind::kUnsigned:
      return "int";
    case codec::FieldKind::kFloat:
      return "double";
    case codec::FieldKind::kOther:
      // Of the other kinds only durations are held as a 64-bit count (times and unit texts
      // are not).
      return f.kind_name == "int64" ? "duration" : "";
    default:
      return "";
  }
}

void CollectKeys(const codec::RecordBase& record, std::vector<const FieldInfo*>& keys) {
  for (const auto& f : record.fields()) {
    if ((f.flags & codec::kInline) != 0 && f.inline_record != nullptr) {
      CollectKeys(*f.inline_record(), keys);
    } else if (!f.yaml_key.empty() && (f.flags & codec::kJsonOnly) == 0) {
      keys.push_back(&f);
    }
  }
}

[[noreturn]] void FaultyForm(std::string_view record, std::string_view fault,
                             std::string_view key) {
  std::fprintf(stderr, "fatal: the form of record %.*s %.*s \"%.*s\"\n",
               static_cast<int>(record.size()), record.data(), static_cast<int>(fault.size()),
               fault.data(), static_cast<int>(key.size()), key.data());
  std::abort();
}

}  // namespace

std::vector<Row> RecordRows(const codec::RecordBase& record, std::vector<Row> notes) {
  std::vector<const FieldInfo*> keys;
  CollectKeys(record, keys);
  std::vector<Row> rows;
  rows.reserve(keys.size());
  for (const FieldInfo* key : keys) {
    auto note = std::find_if(notes.begin(), notes.end(),
                             [&](const Row& r) { return r.name == key->yaml_key; });
    if (note == notes.end())
      FaultyForm(record.type_name(), "has no row for the key", key->yaml_key);
    Row row = std::move(*note);
    notes.erase(note);
    if (row.type.empty()) row.type = KindType(*key);
    if (row.type.empty())
      FaultyForm(record.type_name(), "gives no type for the key", key->yaml_key);
    rows.push_back(std::move(row));
  }
  if (!notes.empty()) FaultyForm(record.type_name(), "has a row for no key", notes.front().name);
  return rows;
}

std::vector<Row> AnomalyRows() {
  return {
      {.name = "interval",
       .type = "duration",
       .placeholder = "1m",
       .help = "Interval to report metrics. Default value is 1m."},
      {.name = "retention",
       .type = "duration",
       .marks = kAdvanced,
       .placeholder = "3h",
       .help = "Retention for storing reported metrics to calculate anomaly scores. Default "
               "value is 3h."},
      {.name = "anomaly_confidence_period",
       .type = "duration",
       .marks = kHidden,
       .placeholder = "30m",
       .help = "Period for anomaly scores to be not reported. Default value is 30m."},
      {.name = "anomaly_tolerance",
       .type = "double",
       .marks = kHidden,
       .placeholder = "0.01",
       .help = "Tolerance below which a change does not count towards the anomaly score."},
      {.name = "anomaly_coefficient",
       .type = "double",
       .marks = kHidden,
       .placeholder = "10",
       .help = "Coefficient to amplify calculated anomaly scores between [0, 100] range. "
               "Default value is 10."},
      {.name = "skip_empty_intervals",
       .type = "bool",
       .marks = kHidden,
       .help = "Skips empty intervals when rolling so the anomaly scores are calculated based "
               "on history of non-zero intervals. Default value is true."},
      {.name = "only_report_nonzeros",
       .type = "bool",
       .marks = kHidden,
       .help = "Only report non-zero stats. Default value is true."},
  };
}

const Row kReportInPrometheus{.name = "enable_reporting_in_prometheus",
                              .type = "bool",
                              .marks = kHidden,
                              .help = "Also serves the metrics on the agent's Prometheus page."};
const Row kDimensionsAsAttributes{.name = "dimensions_as_attributes",
                                  .type = "bool",
                                  .marks = kHidden,
                                  .help = "Sends dimensions as attributes of the metric."};
const Row kEnabledStatsRow{
    .name = "enabled_stats",
    .type = "[]text",
    .marks = kAdvanced,
    .placeholder = "count, anomalymin",
    .help =
        "Statistics to report, among count, sum, avg, min, max, p25, p75, p95, p99, stddev, "
        "anomaly1, anomaly2 and anomalymin (the smaller of the two anomaly scores)."};
const Row kGroupBy{.name = "group_by",
                   .type = "[]text",
                   .marks = kHidden,
                   .help = "Fields whose values split the results into groups."};

FormBuilder& Rows(FormBuilder& b, const std::vector<Row>& rows) {
  for (const auto& r : rows) b.Field(r);
  return b;
}

// ---- input rows ------------------------------------------------------------------------------

const Row kLinePattern{.name = "line_pattern",
                       .type = "regex",
                       .marks = kHidden,
                       .placeholder = "^MMM dd, yyyy hh:mm:ss",
                       .help = "Pattern of the first line of a multi-line record."};
const Row kAutoDetect{.name = "auto_detect_line_pattern",
                      .type = "bool",
                      .marks = kHidden,
                      .help = "Detects where multi-line records start."};
const Row kBoostStacktrace{.name = "boost_stacktrace_detection",
                           .type = "bool",
                           .marks = kHidden,
                           .help = "Keeps stack traces together as one record."};
const Row kPersistCursor{.name = "enable_persisting_cursor",
                         .type = "bool",
                         .marks = kHidden,
                         .help = "Resumes each source where it was left after a restart."};
const Row kListen{.name = "listen",
                  .type = "text",
                  .placeholder = "0.0.0.0",
                  .help = "The address to listen on for incoming traffic. Default is 0.0.0.0."};
const Row kReadTimeout{.name = "read_timeout",
                       .type = "duration",
                       .marks = kRequired,
                       .placeholder = "1m",
                       .help = "Time after which an idle connection is closed."};
const Row kReadSize{.name = "read_size",
                    .type = "int",
                    .marks = kHidden,
                    .placeholder = "1",
                    .help = "Number of lines to read from the incoming data. Default is 1."};
const Row kForwardReadSize{.name = "read_size",
                           .type = "int",
                           .marks = kHidden,
                           .placeholder = "1",
                           .help =
                               "Number of lines to read from the incoming data; forward "
                               "messages are read whole, so it has no effect."};
const Row kIngestionTime{.name = "add_ingestion_time",
                         .type = "bool",
                         .help = "Adds the time a line was read to its record."};
const Row kSkipIngestionTime{.name = "skip_ingestion_time_on_failure",
                             .type = "bool",
                             .help = "Leaves the ingestion time out when it cannot be added."};

const Row kReportInterval{.name = "report_interval",
                          .type = "duration",
                          .marks = kAdvanced,
                          .placeholder = "1m",
                          .help = "Interval to report stats. Default value is 1m."};

Row Marked(Row row, unsigned marks) {
  row.marks = marks;
  return row;
}

}  // namespace fq::graph::nodespec::forms
