// The page of a graph document's `settings:`: every key of the settings record (config/v3), its
// kind from the record, its default from the getters the graph assembly reads it through (the
// constants they fall back on where an environment variable may stand in), and what it does,
// written here, one entry per key: a key of the record without an entry shows as undocumented
// (the pages test fails on it).
#include <map>
#include <string>
#include <vector>

#include "fq/codec/record.h"
#include "fq/config/v3/config.h"
#include "fq/graph/defaults.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"

namespace fq::docs {
namespace {

using codec::FieldKind;
using codec::RecordBase;
namespace v3 = config::v3;

// The hand-written half of a table row. Rows takes the key and the kind from the record and sets
// these three texts beside them.
struct Entry {
  std::string def;       // as code; "" for none
  // Rows puts it behind the default, as in "none, or `NAME`" for an entry with a variable and no
  // default; empty adds nothing.
  std::string variable;  // the environment variable that stands in when the key is absent
  std::string what;
};

// What each key does, its default and its environment fall-back.
const std::map<std::string, Entry>& Entries() {
  // Built on the first call and kept for the life of the program, so Rows can look up key after
  // key without building it again. The order of the entries here does not reach the page: rows
  // follow the record's field order.
  static const std::map<std::string, Entry> entries = [] {
    // A settings record with no key set. Its getters therefore give the value that applies when
    // the document leaves the key out, which is what the Default column shows.
    const v3::FQSetting none;
    auto duration = [](Duration d) { return graph::DurationValue(d); };
    // Keys must be spelled as Rows builds them: `a.b` for a section, `a[].b` for a list's entries.
    // An entry spelled otherwise is not found, and its field counts as undocumented. Defaults
    // written as literals, such as "info" for `log.level`, do not follow the record and change
    // only by hand.
    std::map<std::string, Entry> e = {
        {"tag",
         {none.TagString(), "FQ_TAG_OVERRIDE",
          "Names this agent: every record, source and statistic carries it, and archive paths "
          "hold it. `FQ_TAG_OVERRIDE` wins over the document's tag."}},
        {"log", {"", "", "The agent's own log."}},
        {"log.level",
         {"info", "",
          "Level of the agent's log: `debug`, `info`, `warn` or `error` (any other text: "
          "`info`)."}},
        {"log.secure_logging",
         {"false", "", "Replaces the links in the agent's log lines, so that none is written."}},
        {"internal_prom_stats_enabled",
         {"false", "",
          "Serves the agent's traffic statistics on the Prometheus page (`FQ_PROM_PORT`, 8087)."}},
        {"rule_metrics_prom_stats_enabled",
         {"false", "",
          "With `internal_prom_stats_enabled`, adds the statistics of the `log_to_metric` and "
          "`ratio` nodes that set `enable_reporting_in_prometheus`."}},
        {"source_discovery_interval",
         {duration(v3::kDefaultSourceDiscoveryInterval), "FQ_SOURCE_DISCOVERY_INTERVAL",
          "How often file, container and pod inputs look for new sources; at least 1s."}},
        {"archive_flush_interval",
         {duration(v3::kDefaultArchiveFlushInterval), "FQ_ARCHIVE_FLUSH_INTERVAL",
          "How often an archive output writes what it holds (sooner at "
          "`archive_max_byte_limit`); positive."}},
        {"archive_max_byte_limit",
         {graph::SizeValue(v3::kDefaultArchiveMaxByteLimit), "FQ_ARCHIVE_MAX_BYTE_LIMIT",
          "The size at which an archive output writes a file before its interval (the variable "
          "may ask for at most 16MiB)."}},
        {"item_buffer_flush_interval",
         {duration(v3::kDefaultItemBufferFlushInterval), "FQ_LOG_BUFFER_FLUSH_INTERVAL",
          "How often the buffer in front of a streaming output hands on what it holds; "
          "positive."}},
        {"item_buffer_max_byte_limit",
         {graph::SizeValue(v3::kDefaultItemBufferMaxByteLimit), "FQ_LOG_BUFFER_SIZE",
          "The size at which that buffer hands on before its interval (the variable may ask for "
          "at most 1MiB)."}},
        {"anomaly_confidence_period",
         {duration(none.GetAnomalyConfidencePeriod()), "",
          "How long a metric's history must be before it is scored for anomalies. A "
          "`log_to_metric` or `ratio` node (or a dimension group) may set its own."}},
        {"anomaly_tolerance",
         {Sprintf("%v", none.GetAnomalyTolerance()), "",
          "The departure from a metric's history below which no anomaly is scored."}},
        {"anomaly_coefficient",
         {Sprintf("%v", none.GetAnomalyCoefficient()), "",
          "How strongly a departure weighs in the anomaly score."}},
        {"skip_empty_intervals",
         {none.GetSkipEmptyIntervals() ? "true" : "false", "",
          "Leaves intervals without data out of a metric's history."}},
        {"only_report_nonzeros",
         {none.GetOnlyReportNonZero() ? "true" : "false", "",
          "Reports only the statistics that are not zero."}},
        {"metric_column_opts", {"", "", "Columns the metric outputs leave out of what they send."}},
        {"metric_column_opts.drop_columns",
         {"", "", "The columns to leave out, each with the metrics it applies to."}},
        {"metric_column_opts.drop_columns[].name", {"", "", "The column."}},
        {"metric_column_opts.drop_columns[].exceptions", {"", "", "Metrics that keep the column."}},
        {"metric_column_opts.drop_columns[].metric_categories",
         {"", "", "The metric categories the rule applies to."}},
        {"multiline_max_size",
         {std::to_string(none.GetMultilineSize()), "",
          "The most lines a multi-line record (`line_pattern`, stack traces) holds."}},
        {"multiline_max_byte_size",
         {graph::SizeValue(none.GetMultilineByteSize().Bytes()), "",
          "The most bytes a multi-line record holds."}},
        {"max_incomplete_line_buffer_size",
         {graph::SizeValue(none.GetMaxIncompleteLineBufferSize().Bytes()), "",
          "The most bytes an input keeps of a line whose end has not arrived yet."}},
        {"persisting_cursor_settings",
         {"", "",
          "Where file and pod inputs with `enable_persisting_cursor` keep their read positions "
          "across reloads and restarts; without it no position is kept."}},
        {"persisting_cursor_settings.path",
         {"", "",
          "The folder of the cursor file (made when missing); required for persisted cursors."}},
        {"persisting_cursor_settings.file_name",
         {std::string(v3::kDefaultCursorFileName), "", "The cursor file's name."}},
        {"persisting_cursor_settings.flush_interval",
         {duration(v3::kDefaultCursorFlushInterval), "", "How often the positions are written."}},
        {"item_schema",
         {none.GetItemSchema(), "",
          "The form of the items the graph makes: `fq` (the agent's own, `_raw` and `_fq`) or "
          "`otel` (OpenTelemetry's resource and attributes)."}},
    };
    return e;
  }();
  return entries;
}

// Walks the record's fields in order, appending one row per YAML key to `out` and the full name of
// each key without an entry to `missing`. Both are carried through the recursion, so one call from
// the top record covers the nested sections. `prefix` is the path in front of the keys, "" at the
// top.
void Rows(const RecordBase& r, const std::string& prefix, std::vector<std::string>& missing,
          std::string& out) {
  for (const auto& f : r.fields()) {
    // The keys of an inline record stand in the YAML at its holder's own level, so they keep the
    // same prefix and the field itself gets no row.
    if (f.inline_record) {
      Rows(*f.inline_record(), prefix, missing, out);
      continue;
    }
    // A field that YAML does not read cannot be set in the document. It is dropped before the
    // lookup, so it needs no entry and is not reported as missing.
    if (!f.ReadIn(codec::Format::kYaml)) continue;
    const std::string key = prefix + f.yaml_key;
    auto it = Entries().find(key);
    // A missing entry does not stop the walk: the row is still written, with "Undocumented." as
    // its text, and the nested keys are still visited.
    if (it == Entries().end()) missing.push_back(key);
    const Entry e = it == Entries().end() ? Entry{"", "", "Undocumented."} : it->second;
    // "none" stays plain text, while a real default is set as code. `log`, with neither default
    // nor variable, gives "none"; `log.level` gives "`info`".
    std::string def = e.def.empty() ? std::string("none") : Code(e.def);
    if (!e.variable.empty()) def += ", or " + Code(e.variable);
    // The prose goes through Cell because a bare pipe or line break in it would split the row. The
    // four columns must match the header that SettingsPage writes.
    out += "| " + Code(key) + " | " + KindText(f) + " | " + def + " | " + Cell(e.what) + " |\n";
    // The section's own row comes first, then its keys. `metric_column_opts` passes on
    // "metric_column_opts."; below it the list `drop_columns` passes on
    // "metric_column_opts.drop_columns[].", which gives the key
    // "metric_column_opts.drop_columns[].name". The recursion relies on no settings record leading
    // back to itself.
    if (const RecordBase* nested = NestedRecord(f)) {
      Rows(*nested, key + (f.kind == FieldKind::kList ? "[]." : "."), missing, out);
    }
  }
}

}  // namespace

// Makes the same walk as SettingsPage and throws the rows away, so the keys listed here are those
// the page shows as undocumented, in the record's order.
std::vector<std::string> UndocumentedSettings() {
  std::vector<std::string> missing;
  std::string ignored;
  // The null pointer serves only to give the argument its type: no settings object is passed, as
  // Rows needs the description of the fields and no values.
  Rows(config::v3::DescribeRecord(static_cast<const v3::FQSetting*>(nullptr)), "", missing,
       ignored);
  return missing;
}

std::string SettingsPage() {
  std::string out = GeneratedBanner("the graph document's settings record (src/fq/config/v3)");
  // This text must end with the table's separator row and its newline. The rows are appended
  // directly behind it, and a blank line between them would end the table.
  out += R"(# The settings of a graph document

A graph (v3) document's `settings:` holds what applies to the whole agent; every key may be
left out. Where a key is absent and an environment variable is named beside its default, a
valid value of the variable applies ([environment](environment.md)); the document's value wins,
except `FQ_TAG_OVERRIDE` over `tag`. Decoding is strict: an unknown key refuses the document.

```yaml
version: v3
settings:
  tag: shop
  log:
    level: info
  archive_flush_interval: 1m
  internal_prom_stats_enabled: true
  persisting_cursor_settings:
    path: /var/lib/fernquill/cursors
nodes:
  - name: app_logs
    type: file_input
    path: /var/log/shop/*.log
    enable_persisting_cursor: true
  - name: to_disk
    type: localstorage_output
    mounted_path: /var/lib/fernquill/archive
links:
  - from: app_logs
    to: to_disk
```

| Key | Kind | Default | What it does |
|---|---|---|---|
)";
  // Needed for the call but not used further here: the rows already say "Undocumented.", and
  // UndocumentedSettings is the way to get the list.
  std::vector<std::string> missing;
  Rows(config::v3::DescribeRecord(static_cast<const v3::FQSetting*>(nullptr)), "", missing, out);
  // The leading newline makes the blank line that closes the table; without it this paragraph
  // would be taken for another row.
  out +=
      "\nA key `a.b` is the key `b` inside the section `a`; `a[].b` is the key `b` of each "
      "entry of the list `a`. Durations are written as `90s`, `5m` or `1h30m`, sizes as "
      "`16MiB` or `256 KB`.\n\nThe node types are on [their pages](nodes/index.md).\n";
  return out;
}

}  // namespace fq::docs
