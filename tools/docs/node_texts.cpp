// The texts of the node pages that no record of the agent holds: what a type does when its form
// has no description, the example values the loader needs beyond the forms' placeholders, what
// each type does with the items it takes and makes (their form, where an input starts reading,
// its counters), and which types the agent uses itself.
#include "tools/docs/node_texts.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fq/destinations/port/register.h"
#include "fq/destinations/register.h"
#include "tools/docs/text.h"

namespace fq::docs {

using graph::nodespec::NodeSpec;

// What a node does, for the types whose form holds no description (or that have no form).
const std::map<std::string, std::string>& About() {
  // Keyed by node type, each text a full sentence or more ending in a full stop. Neighbouring
  // literals are joined without a separator, so a piece that breaks in mid-sentence ends with a
  // space; without it the words on both sides of the break run together. Keys must be unique: a
  // std::map built from a list keeps one entry of a repeated key and drops the rest without an
  // error.
  static const std::map<std::string, std::string> about = {
      {"memory_input",
       "Feeds the graph with lines that another component of the agent hands it in memory, and "
       "confirms each line once every node downstream has processed it. Tools and tests use it; "
       "configuration editors do not offer it."},
      {"archive_buffered",
       "Collects log lines into archive files (one per path prefix), encoded and compressed, and "
       "hands a file on when it reaches its byte limit or its flush interval passes. The graph "
       "puts one in front of every archive output itself."},
      {"item_buffered",
       "Collects items on their way to an output and hands them on in batches, when the "
       "buffered size reaches its limit or its flush interval passes. The graph puts one in "
       "front of every output that takes logs, metrics, patterns or top-K records itself."},
      {"incoming_stats_processor",
       "Measures the bytes and lines that enter the pipeline per source, for the agent's "
       "incoming statistics, and drops empty items. The graph puts one behind every input "
       "itself."},
      {"elastic_output", "Sends items to an Elastic or OpenSearch cluster, into an index."},
      {"datadog_output", "Sends items to the Datadog intake: logs, metrics and events."},
      {"splunk_output", "Sends items to a Splunk HTTP event collector."},
      {"sumologic_output", "Sends items to a Sumo Logic HTTP source."},
      {"tcp_output", "Sends items to a TCP receiver over a pool of connections."},
      {"http_output", "Posts items to an HTTP endpoint."},
      {"fluentd_output", "Sends items to a receiver of the Fluentd forward protocol."},
      {"s3_output", "Archives log lines as files in an S3 bucket."},
      {"gcs_output", "Archives log lines as files in a Google Cloud Storage bucket."},
      {"blob_output", "Archives log lines as files in an Azure Blob Storage container."},
      {"localstorage_output", "Archives log lines as files in a local or mounted folder."},
      {"minio_output", "Archives log lines as files in a MinIO bucket."},
      {"digitalocean_spaces_output", "Archives log lines as files in a DigitalOcean Space."},
      {"ibm_object_storage_output",
       "Archives log lines as files in an IBM Cloud Object Storage "
       "bucket."},
      {"zenko_output", "Archives log lines as files in a Zenko bucket."},
      {"slack_output", "Posts the signals it receives as messages to a Slack webhook."},
      {"teams_output", "Posts the signals it receives as messages to a Microsoft Teams webhook."},
      {"webhook_output",
       "Posts the signals it receives to an HTTP endpoint, with a payload "
       "template of your own."},
  };
  return about;
}

// Example values the loader needs that the form's placeholders do not give, as YAML lines of
// the node (indented by the caller), replacing the generated lines of the same keys.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& ExampleValues() {
  // Each pair is a key and the YAML that sets it, starting at column 0 with the key itself; later
  // lines carry their indentation relative to that, so the route text is four lines with the list
  // entry two spaces in. The quoting is part of the value. In '"prod"' YAML removes the single
  // quotes and the expression keeps the double ones, which make it a text; with "prod" alone the
  // expression would be the bare name prod. Likewise 'true' stays text where a plain true would be
  // a YAML boolean, and the quoted payload would otherwise read as a YAML map.
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> values = {
      {"route",
       {{"paths",
         "paths:\n  - path: errors\n    condition: item._raw.contains(\"ERROR\")\n    "
         "exit_if_matched: true"}}},
      {"threshold", {{"filter", "filter: 'true'"}, {"condition", "condition: value > 100.0"}}},
      {"source_manipulate",
       {{"source_field_overrides",
         "source_field_overrides:\n  - field: file_path\n    expression: '\"/var/log/app.log\"'\n"
         "  - field: file_glob_path\n    expression: '\"/var/log/*.log\"'"}}},
      {"log_transform",
       {{"transformations",
         "transformations:\n  - field_path: env\n    operation: upsert\n    value: '\"prod\"'"}}},
      {"output_transform",
       {{"transformations",
         "transformations:\n  - field_path: _fq.host\n    operation: upsert\n    value: "
         "item.host"}}},
      {"tcp_output", {{"host", "host: receiver.example.com"}, {"port", "port: 9000"}}},
      {"fluentd_output", {{"host", "host: fluentd.example.com"}, {"port", "port: 24224"}}},
      {"http_output", {{"endpoint", "endpoint: https://collector.example.com/ingest"}}},
      {"localstorage_output", {{"mounted_path", "mounted_path: /var/lib/fernquill/archive"}}},
      {"mask", {{"pattern", "pattern: 'password:\\s*\\w+'"}}},
      {"elastic_output",
       {{"address", "address: ['https://elastic.example.com:9200']"}, {"index", "index: logs"}}},
      {"enrich",
       {{"field_mappings", "field_mappings:\n  - field_name: env\n    value: '\"prod\"'"}}},
      {"webhook_output", {{"payload", "payload: '{\"text\": \"{{.Title}}\"}'"}}},
      {"exec_input", {{"command", "command: df -h /"}, {"run_interval", "run_interval: 5m"}}},
      {"log_level_detector", {{"pattern", "pattern: '\\b(DEBUG|INFO|WARN|ERROR)\\b'"}}},
      {"extract_json_field", {{"field_path", "field_path: message"}}},
      {"splunk_output", {{"index", "index: main"}}},
      {"sumologic_output",
       {{"endpoint", "endpoint: https://collectors.example.com/receiver/v1/http/TOKEN"}}},
      {"blob_output",
       {{"account_name", "account_name: myaccount"}, {"container", "container: archive"}}},
      {"minio_output", {{"bucket", "bucket: archive"}}},
      {"zenko_output", {{"bucket", "bucket: archive"}}},
      {"ibm_object_storage_output",
       {{"endpoint", "endpoint: https://s3.eu-de.cloud-object-storage.example.com"},
        {"bucket", "bucket: archive"}}},
  };
  return values;
}

// Keys the loader requires where the form does not mark them: "<type>.<key>" -> the text of
// the Required column.
const std::map<std::string, std::string>& LoaderRequires() {
  // Where either of two keys will do, both have an entry and each names the other, so the two must
  // change together: mask has pattern and predefined_pattern, elastic_output has address and
  // cloud_id. ExampleValues fills in one of each pair, pattern for mask and address for
  // elastic_output. The text goes into a table column, so it has to stay on one line.
  static const std::map<std::string, std::string> required = {
      {"top_k.pattern", "yes"},
      {"mask.pattern", "yes, or `predefined_pattern`"},
      {"mask.predefined_pattern", "yes, or `pattern`"},
      {"elastic_output.address", "yes, or `cloud_id`"},
      {"elastic_output.cloud_id", "yes, or `address`"},
      {"tcp_output.host", "yes"},
      {"tcp_output.port", "yes"},
      {"fluentd_output.host", "yes"},
      {"fluentd_output.port", "yes"},
      {"http_output.endpoint", "yes"},
      {"localstorage_output.mounted_path", "yes"},
  };
  return required;
}

// What a page adds after the description, for types whose form alone would mislead.
const std::map<std::string, std::string>& Notes() {
  // Only types with something to add have an entry. The route note can be followed with the node's
  // example in ExampleValues: its one path is errors, so a link with path errors takes the lines
  // that contain ERROR, and a link with path unmatched takes the rest. The output_transform note
  // explains why that type's example sets a transformations list instead of single fields.
  static const std::map<std::string, std::string> notes = {
      {"route",
       "Each entry of `paths` is an output path of the node, named by its `path`: a link with "
       "that `path` takes the items whose condition holds, and `unmatched` takes the items that "
       "meet no condition."},
      {"output_transform",
       "A document gives the changes as a `transformations` list, as for `log_transform`; the "
       "form's fields are the keys of one entry."},
  };
  return notes;
}

// Types that the agent's own tools and tests use, as opposed to those that the graph inserts.
// InternalNote repeats these two names in its condition, so a type added here must be added there
// too, or its page will say that the graph adds it and that documents naming it are refused.
const std::set<std::string>& InternalTypes() {
  static const std::set<std::string> types = {"memory_input", "observer"};
  return types;
}

// Picks one of two fixed notes by type name. It doesn't check that the type is internal at all:
// any name other than the two tested, even file_input, gets the text about the graph. Callers must
// therefore ask only for types that are internal or that the graph places itself.
std::string InternalNote(std::string_view type) {
  if (type == "memory_input" || type == "observer") {
    return "**Used by the agent itself.** The agent's tools and tests use this type; it is not "
           "one of the inputs and processors a configuration normally holds, and configuration "
           "editors do not offer it.";
  }
  // Reached for the types the graph inserts, such as the archive_buffered, item_buffered and
  // incoming_stats_processor that About describes as put in place by the graph.
  return "**Added by the graph itself.** The graph puts nodes of this type where they are "
         "needed; a document that names the type is refused.";
}

// The destination types that the full registration has and the port registration lacks. They are
// worked out from the two registrations themselves, so a destination that moves from one to the
// other changes the result without a list to edit here.
const std::set<std::string>& LeanLeavesOut() {
  // The lambda runs once, on the first call, and the set is kept for the rest of the process.
  // Later calls cost a lookup and not two registrations, and the returned reference stays valid
  // between them.
  static const std::set<std::string> types = [] {
    std::set<std::string> all, port;
    // Two separate registries, both empty at first, because each Register call below fills the one
    // it is given a pointer to. They end with the lambda, so the names worth keeping are copied
    // into out.
    destinations::DestinationRegistry everything("destination"), lean("destination");
    (void)destinations::Register({.graph = &everything});
    (void)destinations::port::Register({.graph = &lean});
    std::set<std::string> out;
    // A one-way difference: if everything holds a, b and c and lean holds a and c, out becomes
    // just b. A name found only in lean would not show up.
    for (const auto& t : everything.Names()) {
      if (!lean.Contains(t)) out.insert(t);
    }
    return out;
  }();
  return types;
}

// True for any type that is not in LeanLeavesOut, including names that neither destination
// registry knows. A true result therefore means that the type is not left out, not that it was
// found in a build.
bool BuiltInLean(const NodeSpec& s) { return !LeanLeavesOut().contains(s.NodeType); }

namespace {

// What a log item holds, as outputs write it.
constexpr std::string_view kLogItem =
    "Each line becomes a log item: its text in `_raw`, its time in `_timestamp` (milliseconds "
    "since the epoch), `_type` `log`, and its source in `_fq` (`tag`, `host`, `src_type` and "
    "what the input adds, such as `file_path` and `file_glob_path`). Expressions read it as "
    "`item` (see [expressions](../expressions.md)).";

// What each type does with items: the form of what it makes (inputs, processors) or sends
// (outputs).
const std::map<std::string, std::string>& Items() {
  // The log inputs share kLogItem so that the item's form is described once. It is a string_view,
  // which neither converts to the map's std::string by itself nor joins with a literal, hence the
  // explicit std::string around it. It ends with a full stop, so the additions begin with a space.
  // Figures such as 20 minutes or 60 s are typed by hand and nothing here reads them from the code
  // they describe; the suppression window stands in three entries, for slack_output, teams_output
  // and webhook_output, that must change together.
  static const std::map<std::string, std::string> items = {
      {"file_input", std::string(kLogItem)},
      {"kubernetes_input",
       std::string(kLogItem) +
           " The source adds the pod's namespace, name, container and image (`k8s_*`)."},
      {"docker_input",
       std::string(kLogItem) + " The source adds the container's name and image (`docker_*`)."},
      {"demo_input", std::string(kLogItem)},
      {"exec_input", std::string(kLogItem) +
                         " Every line the command writes to its standard output is one "
                         "line; a command that fails is logged and run again at the next "
                         "interval."},
      {"tcp_input", std::string(kLogItem) + " A connection's data is framed into lines."},
      {"udp_input", std::string(kLogItem) + " Each datagram is framed into lines."},
      {"http_input", std::string(kLogItem) + " The body of each request is framed into lines."},
      {"fluentd_input",
       "Each record of the forward protocol (message, forward, packed and compressed packed "
       "modes) becomes a log item with the record's fields; the tag and time of the entry come "
       "with it."},
      {"splunk_hec_input",
       "Each event posted to `/services/collector/event` (JSON events) or "
       "`/services/collector/raw` (plain lines) becomes a log item; the event's time, host, "
       "source, source type and index stay with it, and a `splunk_output` downstream sends "
       "them on."},
      {"k8s_traffic_input",
       "Meant to report the connections between the cluster's workloads; this build has no "
       "traffic tracer, so the input starts and reports its health but makes no items."},
      {"fq_agent_stats_input",
       "Every `report_interval` it makes metric items of the agent's own statistics (memory, "
       "threads, open files, the traffic it counts)."},
      {"fq_system_stats_input",
       "Every `report_interval` it makes metric items of the host: processor, memory, disks, "
       "network (read from `/proc`)."},
      {"fq_container_stats_input",
       "Every `report_interval` it makes metric items of each container the engine runs."},
      {"fq_pipeline_io_stats_input",
       "Makes metric items of the bytes and lines that each source brings in, as the graph "
       "measures them behind every input."},
      {"fq_k8s_metrics_input",
       "Every `report_interval` it makes metric items of the cluster's nodes, pods and "
       "containers from the Kubernetes metrics API."},
      {"fq_component_health_input",
       "Makes health items of the agent's components (each processor's and output's health "
       "record, below under Counters) as the health manager gathers them."},
      {"fq_node_health_input",
       "Makes diagnostic items of every node's traffic (the counters below) once a report "
       "interval (60 s)."},
      {"memory_input", "Hands on the lines another component of the agent gives it."},
      {"route",
       "Passes each log item on unchanged, on every path whose condition holds (in the order of "
       "`paths`, up to the first with `exit_if_matched`), else on `unmatched`. A condition that "
       "cannot be evaluated for an item counts as not met and is logged (at most nine times in "
       "ten minutes)."},
      {"regex_filter",
       "Passes on the log items whose line (or `field_path`) the pattern matches (or, with "
       "`negate`, does not match); the others are dropped."},
      {"mask",
       "Replaces what the pattern matches in each line with the mask and passes the item on."},
      {"log_level_detector",
       "Finds the level word of each line and writes it into the item's `field_name`, and "
       "passes the item on."},
      {"split_with_delimiter",
       "Splits each line at the delimiter and passes on one log item per part in its place."},
      {"base64_decode",
       "Decodes each line from base64; an item that does not decode leaves on the failure "
       "path."},
      {"gzip_decompress",
       "Decompresses each line from gzip; an item that does not decompress leaves on the "
       "failure path, or passes on as it was with `keep_log_if_failed`."},
      {"extract_json_field",
       "Reads each line as JSON and passes on the value at `field_path` as the new line; an "
       "item without it leaves on the failure path, or passes on with `keep_log_if_failed`."},
      {"enrich",
       "Sets the fields of `field_mappings` on each item (each value a template) and passes it "
       "on."},
      {"threshold",
       "Takes metric items; for each that meets `filter` it evaluates `condition` with the "
       "metric's value as `value`, and after `consecutive` hits in a row makes a signal item "
       "(an alert) that the notifier outputs send."},
      {"source_manipulate",
       "Rewrites each log item's source fields (its `_fq`) from the overrides, so that it "
       "counts as a source of `target_source_type`."},
      {"opentsdb_parse", "Reads each line as an OpenTSDB put line and makes a metric item of it."},
      {"log_transform",
       "Changes the fields of each log item, in the order of `transformations` (`upsert` sets "
       "a field to the value of an expression, `delete` removes it), and passes it on."},
      {"output_transform",
       "Changes the fields of each item as `log_transform` does and passes it on as a custom "
       "item, the form a streaming output sends as it is."},
      {"observer", "Passes every item on unchanged and records it for the agent's tools."},
      {"log_to_pattern",
       "Absorbs log items and groups similar lines into patterns; every "
       "`reporting_frequency` it hands on a pattern item (`_type` `cluster_pattern`: "
       "`_pattern`, `_pattern_count`) and, with `samples_per_cluster`, sample items "
       "(`cluster_sample`: `_sample`, a line the pattern stands for) per pattern seen."},
      {"log_to_metric",
       "Absorbs log items; for each line the pattern matches it counts the line and the "
       "numeric named groups, and every `interval` it hands on metric items (`_type` `metric`: "
       "`_name` the node's `metric_name` or name and the group, `_stat_type` such as `count`, "
       "`avg` or `p99`, `_value`). With `enable_reporting_in_prometheus` (and the settings' "
       "two switches) the statistics also appear on the Prometheus page; that page shows a "
       "node's series only while the node runs, and it runs only when a link takes its items "
       "to an output."},
      {"ratio",
       "Absorbs log items; every `interval` it hands on metric items of the ratio of the lines "
       "that match `failure_pattern` to those that match `success_pattern`. As for "
       "`log_to_metric`, its Prometheus series need a link from the node to an output."},
      {"top_k",
       "Absorbs log items and counts the values of the pattern's named groups; every "
       "`interval` it hands on the `k` most frequent as top-K items."},
      {"archive_buffered",
       "Collects log lines into archive files (per path prefix) and hands a file on when it "
       "reaches its byte limit or its flush interval passes."},
      {"item_buffered",
       "Collects items and hands them on in batches at the item buffer's size or flush "
       "interval."},
      {"incoming_stats_processor",
       "Measures the bytes and lines of each source and drops empty items."},
      {"tcp_output",
       "Sends batches over a pool of TCP connections (`pool_size`, 5 by default). Without "
       "`encoder` (or with `json`) each item is one JSON object on a line of its own, as in "
       "`{\"_timestamp\":1767139200000,\"_type\":\"log\",\"_raw\":\"...\",\"_fq\":{...}}`; "
       "with `msgpack` each batch is one MessagePack array of those objects. Patterns travel "
       "as `cluster_pattern` and `cluster_sample` objects, metrics as `metric` objects."},
      {"http_output",
       "POSTs each batch to `endpoint`: one JSON object a line (the form `tcp_output` "
       "writes), `Content-Type: application/json`, with the headers `X-FQ-Config-Id`, "
       "`X-FQ-Host` and `X-FQ-Tag`; with `encoder: msgpack` the batch is one MessagePack "
       "array."},
      {"fluentd_output",
       "Sends each batch as forward-protocol messages (MessagePack) over a pool of TCP "
       "connections."},
      {"elastic_output",
       "Writes every item as one document of `index` through the bulk API (action `create`): "
       "the item's JSON form with `@timestamp` for `_timestamp` and `__type` for its data "
       "type. A send waits until each document is confirmed or refused."},
      {"datadog_output",
       "Sends metric items as series, log-like items (lines, patterns, samples) as "
       "gzip-compressed log batches and signals as events (or logs, with `alert_as_log`)."},
      {"splunk_output",
       "Sends every item as one event of the HTTP event collector (time, host, source type, "
       "source, `index`, the item's JSON form as the event), a batch in one request; with a "
       "`/services/collector/raw` endpoint each item is a plain line."},
      {"sumologic_output",
       "Sends every item as its own JSON document, one per line, grouped per source into "
       "requests (with `use_legacy_formatting`, the workflow generation's log lines and "
       "metric samples instead)."},
      {"openmetrics_output",
       "POSTs metric items to `endpoint` in the text exposition format, one sample a line "
       "ended by `# EOF`, one request per batch. The request carries no Content-Type "
       "header; receivers that read the text format without one (a Pushgateway does) take "
       "it."},
      {"fq_patterns_output",
       "Sends patterns and samples to the backend's log store (backend mode only)."},
      {"fq_metrics_output", "Sends metrics to the backend's metric store (backend mode only)."},
      {"fq_health_output", "Sends health items to the backend (backend mode only)."},
      {"fq_archive_output",
       "Archives log lines into the backend's archive store (backend mode only)."},
      {"slack_output",
       "Posts each signal (alert) as a Slack message of blocks to the webhook `endpoint`, at "
       "most once per `suppression_window` (20 minutes by default) for the same alert."},
      {"teams_output",
       "Posts each signal (alert) as a Microsoft Teams message with an Adaptive Card, at most "
       "once per `suppression_window` (20 minutes by default) for the same alert."},
      {"webhook_output",
       "Posts each signal (alert) to `endpoint` with the body `payload` renders (a template "
       "over the alert's fields), with `headers`, at most once per `suppression_window` (20 "
       "minutes by default) for the same alert."},
  };
  return items;
}

// Where an input starts reading.
const std::map<std::string, std::string>& Reading() {
  // Read by Behaviour, which prints an entry under a bold lead-in. Only inputs that read a stream,
  // files or a command's output, or make lines, have one; those that report statistics or health
  // on an interval have none, as their Items text already says when they report. The file_input
  // text links to a heading on the operations page, and the anchor is split over two literals, so
  // searching for the whole link will not find it. If that heading is reworded, the anchor has to
  // follow.
  static const std::map<std::string, std::string> reading = {
      {"file_input",
       "The files of `path` are listed at start and then every `source_discovery_interval` "
       "(5 s). **A file is read from its end**, whether it was there at start or appeared "
       "later: lines written before the listing found it are not read, unless the file was "
       "changed within `FQ_FRESH_FILE_AGE_LIMIT` (a duration, none by default), which reads it "
       "from its start. With `enable_persisting_cursor` and the settings' "
       "`persisting_cursor_settings`, a file resumes where the last run left it, and a file "
       "without a stored cursor is read from its start ([operations](../operations.md#"
       "reading-files-where-a-file-starts-cursors))."},
      {"kubernetes_input",
       "The pods' log files on the node are tailed as a `file_input` tails files: from their "
       "end, or from the stored cursor with `enable_persisting_cursor`."},
      {"docker_input",
       "Each container's log stream is followed from the moment the input finds the container "
       "(its earlier lines are not read)."},
      {"exec_input", "The command first runs at start, then every `run_interval`."},
      {"demo_input", "Lines are made from the start, one every `speed`."},
      {"tcp_input", "Reads what connections send from the moment the listener is up."},
      {"udp_input", "Reads what datagrams arrive from the moment the listener is up."},
      {"http_input", "Reads what is posted from the moment the listener is up."},
      {"fluentd_input", "Reads what senders send from the moment the listener is up."},
      {"splunk_hec_input", "Reads what is posted from the moment the listener is up."},
  };
  return reading;
}

// The keys of a processor's health record besides "running" and "component".
const std::map<std::string, std::string>& HealthKeys() {
  // Each value is the middle of a sentence: Behaviour puts "Its health record ... holds" in front
  // and a full stop behind, so an entry must not end with its own full stop or begin a new
  // sentence. A span in brackets belongs to the counters before it: in the route entry one hour
  // covers hit_count and miss_count, and ten minutes covers last_ten_min_err_count. Behaviour
  // looks here only for nodes of category processor, so an entry for an input or output would
  // never be printed.
  static const std::map<std::string, std::string> keys = {
      {"base64_decode",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`, `last_error`"},
      {"gzip_decompress",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`, `last_error`"},
      {"extract_json_field",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`, `last_error`"},
      {"log_level_detector",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`"},
      {"mask", "`hit_count` (one hour), `num_logs_processed_count`"},
      {"regex_filter",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`"},
      {"opentsdb_parse",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`, `last_error`"},
      {"enrich",
       "`hit_count`, `miss_count` (one hour), `num_logs_processed_count`, "
       "`last_error`"},
      {"route",
       "`hit_count`, `miss_count` (one hour), `last_ten_min_err_count` (ten minutes), "
       "`hit_ratio_last_one_hour`, `num_logs_processed_count`, `last_error`"},
      {"source_manipulate",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`, `last_error`"},
      {"split_with_delimiter",
       "`hit_count`, `miss_count` (one hour), "
       "`hit_ratio_last_one_hour`, `num_logs_processed_count`"},
      {"threshold",
       "`processed_count`, `filtered_count`, `hit_count` (one hour), "
       "`last_ten_min_err_count` (ten minutes), `last_error`"},
      {"log_transform",
       "`processed_count` (one hour), `last_ten_min_err_count`, "
       "`processed_count_nulls` (ten minutes), `last_error`"},
      {"output_transform",
       "`processed_count` (one hour), `last_ten_min_err_count`, "
       "`processed_count_nulls` (ten minutes), `last_error`"},
      {"observer",
       "`hit_count`, `miss_count` (one hour), `hit_ratio_last_one_hour`, "
       "`num_logs_processed_count`"},
      {"log_to_pattern",
       "its hit and miss counts, `num_logs_processed_count`, "
       "`throttle_counters` (lines held back per group over "
       "`throttle_limit_per_sec`), `last_error`"},
      {"log_to_metric",
       "its hit and miss counts (lines the pattern matched or not), "
       "`num_logs_processed_count`, `histogram_limit`, "
       "`reporter_<n>_histogram_count`, `last_error`"},
      {"ratio",
       "its hit and miss counts, `num_logs_processed_count`, `histogram_limit`, "
       "`reporter_histogram_count`, `last_error`"},
      {"top_k",
       "its hit and miss counts, `num_logs_processed_count`, "
       "`handoff_superseded_count`, `handoff_overflow_count`, `last_error`"},
  };
  return keys;
}

}  // namespace

// Builds the page section on a node's items and counters from its type and category alone. The
// type picks the hand-written texts in Items, Reading and HealthKeys, and the category picks the
// counter text. For file_input that gives the item form, where reading starts, the counters common
// to all nodes, the per-source counters and the addition about open files, in that order. The
// result ends with a blank line, so another heading or paragraph can follow directly.
std::string Behaviour(const NodeSpec& s) {
  std::string out = "## What it does with items\n\n";
  // A missing entry is allowed and leaves the paragraph out. s3_output, for one, has no text in
  // Items, so its section goes from the heading straight to the counters. A new type gives no
  // error here either, so its text has to be remembered.
  if (auto it = Items().find(s.NodeType); it != Items().end()) out += it->second + "\n\n";
  // Looked up by type without a check of the category, so an entry in Reading is printed for
  // whatever type it names.
  if (auto it = Reading().find(s.NodeType); it != Reading().end()) {
    out += "**Where reading starts.** " + it->second + "\n\n";
  }
  out += "### Counters\n\n";
  // Common to every category. It ends with its full stop and no space or line break, because the
  // branches below carry on the same paragraph and begin with a space of their own. A processor
  // without a HealthKeys entry gets this text and nothing more.
  out +=
      "Every node counts, over a sliding minute, the items and bytes it takes "
      "(`<node>.in_items.count`, `<node>.in_bytes.sum`) and those it hands on per output path "
      "(`<node>[.<path>].out_items.count`, `...out_bytes.sum`); a `fq_node_health_input` "
      "turns them into items every 60 s.";
  // Input and processor are tested by name and everything else falls to the last branch, so a
  // category other than these two is described as an output with a sender.
  if (s.NodeCategory == "input") {
    // Left without a full stop on purpose: the sentence stays open for the file_input clause
    // below, and the full stop is added after it for all inputs.
    out +=
        " What an input brings in is counted per source (`logical_source`) for the agent's "
        "statistics and, with the settings' `internal_prom_stats_enabled`, on the Prometheus "
        "page (`fernquill_incoming_lines_total`, `fernquill_incoming_bytes_total`"
        ")";
    // Starts with a semicolon because it continues the open sentence: a file_input page reads "...
    // on the Prometheus page (...); each open file shows as ...", where a tcp_input page ends
    // after the bracket.
    if (s.NodeType == "file_input") out += "; each open file shows as `fernquill_open_files_total`";
    out += ".";
  } else if (s.NodeCategory == "processor") {
    // Processors without an entry skip the sentence altogether, since it would make no sense with
    // an empty list of keys.
    if (auto it = HealthKeys().find(s.NodeType); it != HealthKeys().end()) {
      out +=
          " Its health record (what `fq_component_health_input` reads) holds " + it->second + ".";
    }
  } else {
    // The same text for every output, with no lookup by type, so a counter that only one output
    // has would need a case of its own, as file_input has above.
    out +=
        " Its sender's health record holds the successes and failures of its sends and "
        "`dropped_lines` (with `dropped_lines.<type>`): what could be neither sent nor kept in "
        "an output buffer; with `internal_prom_stats_enabled` the Prometheus page shows them as "
        "`fernquill_outgoing_lines_total`, `fernquill_outgoing_bytes_total`, "
        "`fernquill_outgoing_success_counts`, `fernquill_outgoing_failure_counts` and "
        "`fernquill_outgoing_dropped_lines_total` by `destination` and `integration_name`.";
  }
  // None of the branches ends its line, so this closes the paragraph for all of them and leaves
  // the blank line that Markdown needs before the next block.
  return out + "\n\n";
}

// Opening prose for the index of node types, ending in a blank line so that a table or heading can
// follow. The links climb one folder with ../ because the index lies in the nodes folder, while
// settings.md and expressions.md lie above it. The release mark explained at the end describes the
// same condition as BuiltInLean returning false, so the wording must change if the meaning of that
// function does.
std::string IndexIntroduction() {
  return "A graph (v3) document lists `nodes`, each with a `name` and a `type`, and `links` "
         "between them. Inputs read data from outside and emit items, processors take items "
         "and emit others, outputs send what they take elsewhere. A link joins two nodes whose "
         "data types meet, what the first emits and the second takes: a link whose types do "
         "not meet, or that leaves a node on a path the node does not have, carries nothing, "
         "and the agent warns of it when it loads the document. The whole document's "
         "`settings` are on [their page](../settings.md); the expressions that conditions, "
         "values and groupings are written in, on [theirs](../expressions.md). Types marked "
         "*release* are in the `release` build only (the quick start's `lean` build leaves "
         "them out).\n\n";
}

}  // namespace fq::docs
