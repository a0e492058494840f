/*
 * Supplies the key descriptions and sample YAML for the reference of workflow documents.
 * WorkflowKeyTexts fills a map from a hand-written table, then has SettingsDefaults overwrite the
 * defaults that the config getters can report; that order is fixed. Examples maps section names to
 * complete documents put together by Input, Rule and Stream, and WorkflowExampleSections and
 * ExampleOf give callers its names and entries. RequiredKeys takes such a document, leaves out one
 * key at a time and lets Loads, which runs the config parser and validator, judge the rest. Both
 * maps are built on first use and constant afterwards.
 */
#include "tools/docs/workflow_texts.h"

#include <sstream>

#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/settings.h"
#include "fq/graph/defaults.h"
#include "fq/runtime/env.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"

namespace fq::docs {

namespace {

// A value as a page's Default shows it.
std::string Shown(const std::string& v) { return "`" + v + "`"; }

// The agent settings' defaults, as their getters give them with nothing set in the section or
// the environment.
void SettingsDefaults(std::map<std::string, WorkflowKey>& texts) {
  // An empty set of variables. The environment below keeps its address rather than a copy, so this
  // has to be declared first and stay alive until the last getter call in this function.
  const runtime::Vars no_vars;
  // Reports nothing for any variable: the variable set is empty, and the process lookup ignores
  // the name it is given and returns an empty string. A getter that reads through this environment
  // cannot pick up an FQ_ variable that happens to be set where the pages are built, so the
  // printed defaults do not change from one machine to the next. The designated initializers have
  // to follow the order in which the struct declares its members, vars before process.
  const config::v2::Environment silent{.vars = &no_vars,
                                       .process = [](std::string_view) { return std::string(); }};
  // A section in which nothing has been set, so the getters have only their own fallbacks to give.
  // Asking them, instead of typing the numbers here, lets a changed default reach the pages
  // without an edit. The literal parts of the strings below do not follow along: the variable
  // names, the 100000 in anomaly_capture_size, the 0.8 in max_seek_size and the 0s of grace_period
  // are typed by hand and have to be kept in step with the code they describe.
  const config::v2::FQSetting none;
  // Files a default under the FQSetting record, so set("grace_period", ...) reaches the entry
  // FQSetting.grace_period. The default comes by value and is moved into the map, since the calls
  // pass temporary strings. The lambda holds the map by reference and is of use only inside this
  // function.
  auto set = [&](const std::string& key, std::string def) {
    // Replaces the default alone and leaves the rest of the entry as the table set it. The index
    // operator adds an entry when the key is absent, so a misspelt name raises no error: it
    // creates an entry with a default but no description, while the intended entry keeps what the
    // table gave it. Names passed to this lambda must therefore match the table's keys letter for
    // letter.
    texts["FQSetting." + key].def = std::move(def);
  };
  set("tag", Shown(none.TagString(silent)) + ", or `FQ_TAG_OVERRIDE`");
  set("anomaly_capture_size",
      Shown(std::to_string(none.GetAnomalyCaptureSize())) +
          " (100000 with `anomaly_capture_bytesize` or `anomaly_capture_duration`)");
  set("multiline_max_size", Shown(std::to_string(none.GetMultilineSize())));
  set("multiline_max_bytesize", Shown(graph::SizeValue(none.GetMultilineByteSize().Bytes())));
  set("capture_flush_mode", Shown(std::string(none.GetCaptureFlushMode())));
  set("max_incomplete_line_buffer_size",
      Shown(graph::SizeValue(none.GetMaxIncompleteLineBufferSize().Bytes())));
  set("archive_flush_on_fqac", Shown(none.GetArchiveFlushOnFQAC() ? "true" : "false"));
  set("archive_flush_on_metric_finding",
      Shown(none.GetArchiveFlushOnMetricFinding() ? "true" : "false"));
  set("max_file_per_glob_path", Shown(std::to_string(none.GetMaxFilePerGlobPath(silent))) +
                                    ", or `FQ_MAX_FILES_PER_GLOB_PATH`");
  set("forget_file_after",
      Shown(graph::DurationValue(none.GetForgetFileAFter(silent))) + ", or `FQ_FORGET_FILE_AFTER`");
  set("total_seek_capacity",
      Shown(graph::SizeValue(static_cast<int64_t>(none.GetTotalSeekCapacity(silent)))) +
          ", or `FQ_TOTAL_SEEK_CAPACITY`");
  set("max_seek_size", "0.8 times `total_seek_capacity`, or `FQ_MAX_SEEK_SIZE`");
  set("source_discovery_interval",
      Shown(graph::DurationValue(none.GetSourceDiscoveryInterval(silent))) +
          ", or `FQ_SOURCE_DISCOVERY_INTERVAL`");
  set("file_tailer_buffer_size", Shown(std::to_string(none.GetFileTailerBufferSize(silent))) +
                                     ", or `FQ_FILE_TAILER_BUFFER_SIZE`");
  set("router_per_source_buffer_size",
      Shown(std::to_string(none.GetRouterPerSrcBufferSize(silent))) +
          ", or `FQ_ROUTER_PER_SRC_BUFFER_SIZE`");
  set("archive_flush_interval", Shown(graph::DurationValue(none.GetArchiveFlushInterval(silent))) +
                                    ", or `FQ_ARCHIVE_FLUSH_INTERVAL`");
  set("archive_max_byte_limit", Shown(graph::SizeValue(none.GetArchiveMaxByteLimit(silent))) +
                                    ", or `FQ_ARCHIVE_MAX_BYTE_LIMIT`");
  set("source_detection_eviction_period",
      Shown(graph::DurationValue(none.GetSourceDetectionEvictionPeriod(silent))) +
          ", or `FQ_SOURCE_DETECTION_EVICTION_PERIOD`");
  set("grace_period", "`0s`");
  // These keys are documented under a record of their own, PersistingCursorSettings, and so are
  // written directly instead of through the lambda, which would file them under FQSetting. The
  // fields may be absent, hence the fallbacks: an absent path or file name would show as two
  // backticks with nothing between them.
  const auto cursors = none.GetPersistingCursorSettings();
  // The remark about Windows is fixed text, joined to whatever path the getter gives. If the
  // default folder becomes one of another system, the remark has to change with it.
  texts["PersistingCursorSettings.path"].def =
      Shown(cursors.Path.value_or("")) + " (a Windows folder: set `path` on other systems)";
  texts["PersistingCursorSettings.file_name"].def = Shown(cursors.FileName.value_or(""));
  // The fallback is a duration because DurationValue needs one to print. An absent interval would
  // thus show as a zero length of time and not as a blank.
  texts["PersistingCursorSettings.flush_interval"].def =
      Shown(graph::DurationValue(cursors.FlushInterval.value_or(Duration::zero())));
  // Overwrites the default that the table gives this key, so the figure typed there is gone before
  // the map is returned. The neighbouring entries for anomaly_confidence_period,
  // anomaly_coefficient, skip_empty_intervals and only_report_nonzeros have no such line: the
  // figures typed in the table are the ones that stay, and they need an edit by hand when the
  // settings change. The key starts with "*." because this is the text of the shared key, which
  // refers the reader to the agent settings, and not that of the setting itself.
  texts["*.anomaly_tolerance"].def =
      "the `agent_settings` value (" + Shown(Sprintf("%v", none.GetAnomalyTolerance())) + ")";
}

}  // namespace

// Keys have the form record, dot, key name, as in InputPort.port; an asterisk in place of the
// record marks a text shared by several records. A key name may be present in both forms: "*.port"
// has only a short description, while InputPort.port adds that the key must be given. The map
// holds both and does not choose between them, nor does a lookup expand the asterisk. A search for
// KafkaConsumer.tls finds nothing, and the caller has to ask for "*.tls" itself.
const std::map<std::string, WorkflowKey>& WorkflowKeyTexts() {
  // The lambda runs once, on the first call, and the language makes other threads wait until it
  // has finished. It is there because the table needs a second pass after it is filled, which a
  // const map could not take: inside the lambda the map can still be changed, and what comes out
  // is const. If a step throws, nothing is stored and the next call builds the map anew.
  static const std::map<std::string, WorkflowKey> texts = [] {
    // Each value gives, in this order, the description, the default, the required mark and the
    // accepted values. Trailing parts may be left off, but a gap in the middle needs an empty
    // string: InputPort.protocol has two of them, so that its tcp and udp land in the fourth
    // place. Adjacent string literals without a comma form one part. In "*.include" it is the
    // comma before "every source" that makes those words the default; without it they would be
    // glued to the description, and the code would still compile.
    std::map<std::string, WorkflowKey> t = {
        // ---- shared by many records
        {"*.labels", {"Labels by which workflows pick the input, separated by commas."}},
        {"*.filters", {"Names of filters (the `filters` section) applied here, in order."}},
        {"*.name", {"The entry's name, by which workflows and other entries refer to it."}},
        {"*.description", {"Free text."}},
        {"*.enabled", {"Turns the input on."}},
        {"*.interval", {"How often it runs or reports."}},
        {"*.line_pattern", {"Regular expression of the first line of a multi-line record."}},
        {"*.auto_detect_line_pattern", {"Finds where multi-line records start by itself."}},
        {"*.boost_stacktrace_detection", {"Keeps stack traces together as one record."}},
        {"*.include",
         {"Rules of the sources to read, each an attribute and a pattern (`namespace=prod`, "
          "`image=.*web.*`, `task-family=shop`).",
          "every source"}},
        {"*.exclude", {"Rules of the sources to leave out, or of the files not to tail."}},
        {"*.late_arrival_handling",
         {"What to do with records that arrive late (their time long past)."}},
        {"*.tls", {"TLS of the connection; without it the connection is plain."}},
        {"*.port", {"The port."}},
        {"*.region", {"The cloud region."}},
        {"*.role_arn", {"A role to assume for access."}},
        {"*.external_id", {"The external identifier to assume the role with."}},
        {"*.aws_key_id",
         {"AWS access key identifier (without it: the environment's credentials)."}},
        {"*.aws_sec_key", {"AWS secret access key."}},
        {"*.endpoint", {"Where to send or read: a URL, or broker addresses."}},
        {"*.token", {"The access token."}},
        {"*.api_key", {"The API key."}},
        {"*.password", {"The password."}},
        {"*.username", {"The user name."}},
        {"*.user", {"The user name."}},
        {"*.key", {"A key."}},
        {"*.script", {"A script of the filter, rule or input."}},
        {"*.pattern", {"Regular expression matched against each line."}},
        {"*.type", {"The kind of entry."}},
        {"*.field_mappings", {"Fields and where each value comes from."}},
        {"*.fallback_value", {"The value when none is found."}},
        {"*.value", {"The value (a template where the entry says so)."}},
        {"*.format", {"The format."}},
        {"*.path", {"A path."}},
        {"*.retention", {"How long statistics are kept.", "`3h`"}},
        {"*.trigger_thresholds",
         {"Limits of the rule's metrics (`consecutive`, `lower_limit_absolute`, "
          "`upper_limit_per_interval` ...) that raise alerts."}},
        {"*.anomaly_confidence_period",
         {"How long a metric's history must be before it is scored for anomalies.",
          "the `agent_settings` value (`30m`)"}},
        {"*.anomaly_tolerance",
         {"The departure below which no anomaly is scored.",
          "the `agent_settings` value (`0.01`)"}},
        {"*.anomaly_coefficient",
         {"How strongly a departure weighs in the score.", "the `agent_settings` value (`10`)"}},
        {"*.skip_empty_intervals",
         {"Leaves intervals without data out of the history.",
          "the `agent_settings` value (`true`)"}},
        {"*.only_report_nonzeros",
         {"Reports only statistics that are not zero.", "the `agent_settings` value (`true`)"}},
        // ---- the document
        {"Config.version", {"`v2` (or no `version`) for a workflow document.", "`v2`"}},
        {"Config.imports",
         {"Other documents whose sections are added to this one, each with its parameters."}},
        {"Config.workflows", {"The workflows by name: what each joins."}},
        {"Config.inputs", {"What the agent reads."}},
        {"Config.filters", {"Named filters of lines."}},
        {"Config.processors", {"Named rules: metrics, patterns, top-K, findings."}},
        {"Config.thresholds", {"Named conditions that raise alerts."}},
        {"Config.outputs", {"Where results go: streams, archives and triggers."}},
        {"Config.workflow_conditions", {"Named conditions workflows may list."}},
        {"Config.agent_settings", {"The agent-wide settings."}},
        // ---- workflows
        {"WorkflowConfig.name", {"A display name (the map key names the workflow)."}},
        {"WorkflowConfig.input_labels", {"Labels of the inputs that feed the workflow."}},
        {"WorkflowConfig.processors", {"Names of the rules it runs."}},
        {"WorkflowConfig.destinations",
         {"Names of the streams, archives and triggers that receive the results."}},
        {"WorkflowConfig.thresholds", {"Names of the thresholds it checks."}},
        {"WorkflowConfig.filters", {"Names of the filters its lines pass, before the rules."}},
        {"WorkflowConfig.filter", {"The name of one more filter."}},
        {"WorkflowConfig.expires_in",
         {"The time after which it no longer runs (`2024-03-01T12:00:00.000Z`).", "never"}},
        {"WorkflowConfig.enabled_hosts", {"Hosts that run it (case ignored).", "every host"}},
        {"WorkflowConfig.conditions", {"Names of `workflow_conditions` entries."}},
        {"WorkflowConfig.cluster_agent_only",
         {"Runs only on the cluster agent (`FQ_CLUSTER_AGENT=1`) when true, only elsewhere when "
          "false."}},
        // ---- inputs
        {"Inputs.system_stats", {"The host's statistics."}},
        {"Inputs.container_stats", {"The containers' statistics."}},
        {"Inputs.kubernetes_stats", {"The cluster's statistics."}},
        {"Inputs.agent_stats", {"The agent's own statistics."}},
        {"Inputs.process_stats", {"Statistics of groups of processes."}},
        {"Inputs.k8s_events", {"The cluster's events."}},
        {"Inputs.k8s_traffic",
         {"The traffic between the cluster's workloads (this build reads none)."}},
        {"Inputs.agent_components_health", {"The health of the agent's components."}},
        {"Inputs.agent_heartbeat", {"The agent's heartbeat."}},
        {"Inputs.files", {"Tailed files."}},
        {"Inputs.winevents", {"Windows event logs (this build reads none)."}},
        {"Inputs.ports", {"TCP and UDP listeners of lines."}},
        {"Inputs.containers", {"The host's containers."}},
        {"Inputs.execs", {"Commands run at an interval."}},
        {"Inputs.demos", {"Generated sample lines."}},
        {"Inputs.kubernetes", {"The cluster's pods."}},
        {"Inputs.ecs", {"ECS tasks' containers."}},
        {"Inputs.fq_ports", {"Listeners of the agent port protocol."}},
        {"Inputs.eventhubs", {"Azure Event Hubs consumers."}},
        {"Inputs.kafkas", {"Kafka consumers."}},
        {"Inputs.s3_sqs", {"S3 objects announced on SQS."}},
        {"Inputs.cloudwatches", {"CloudWatch Logs readers."}},
        {"Inputs.otlp", {"OTLP receivers."}},
        {"Inputs.pubsubs", {"Pub/Sub subscribers."}},
        {"Inputs.nats", {"NATS JetStream consumers."}},
        {"Inputs.fluentds", {"Forward-protocol listeners."}},
        {"Inputs.docker_containers", {"The host's containers, one section for all."}},
        {"InputStats.interval", {"How often the statistics are collected.", "`1m`"}},
        {"ProcessStats.groups", {"The process groups to report on."}},
        {"ProcessStats.interval", {"How often the statistics are collected.", "`1m`"}},
        {"K8sEvents.enabled", {"Turns the input on."}},
        {"ResourceMonitoringInputs.disable_docker_resource_usage_monitor",
         {"Stops watching the containers' resource use."}},
        {"ResourceMonitoringInputs.disable_localhost_resource_usage_monitor",
         {"Stops watching the host's resource use."}},
        {"LogInputCommons.enable_incoming_line_anomalies",
         {"Scores the input's incoming lines and bytes for anomalies too."}},
        {"LogInputCommons.add_ingestion_time",
         {"Adds `fq_ingestion_timestamp` (the read time) to each JSON record."}},
        {"LogInputCommons.skip_ingestion_time_on_failure",
         {"With `add_ingestion_time`, passes a record that is not JSON on as it is instead of "
          "dropping it."}},
        {"LogInputCommons.auto_log_level_detector", {"Finds each record's level by itself."}},
        {"LogInputCommons.source_detection", {"Creates sources from fields found in the records."}},
        {"LogInputCommons.enrichments",
         {"Adds fields from the path, Kubernetes, templates or the records."}},
        {"InputFile.path",
         {"The files to tail: a path or a glob (`/var/log/app/*.log`).", "", "yes"}},
        {"InputFile.docker_mode", {"The files hold the container engine's JSON log lines."}},
        {"InputFile.enable_persisting_cursor",
         {"Keeps read positions across restarts (needs "
          "`agent_settings.persisting_cursor_settings.path`)."}},
        {"InputFile.separate_source", {"Makes every matching file a source of its own."}},
        {"InputPort.protocol", {"The protocol of the listener.", "", "", "`tcp`, `udp`"}},
        {"InputPort.port", {"The port to listen on.", "", "yes"}},
        {"InputExec.command", {"The command to run."}},
        {"InputExec.interval", {"Time between two runs."}},
        {"InputDemo.speed", {"Time between two lines."}},
        {"InputDemo.error_interval", {"Time between two bursts of errors."}},
        {"InputDemo.error_count", {"Error lines in a burst."}},
        {"KubernetesPods.json_format", {"Accepted and kept; nothing acts on it."}},
        {"KubernetesPods.preserve_original_timestamp",
         {"Keeps the runtime's timestamp of each line (not with line detection or stack traces)."}},
        {"KubernetesPods.enable_persisting_cursor", {"Keeps read positions across restarts."}},
        {"FQPortCollector.protocol",
         {"The protocol of the listener.", "", "", "`tcp`, `http`, `https`"}},
        {"FQPortCollector.listen", {"The address to listen on.", "every address"}},
        {"FQPortCollector.read_timeout", {"A connection's read deadline.", "none"}},
        {"FQPortCollector.schema",
         {"The records' form: empty for lines, `FlattenedObservation` for another agent's "
          "records."}},
        {"FQPortCollector.read_size", {"Size of a connection's read buffer."}},
        {"FQPortCollector.base_type", {"Accepted and kept; nothing acts on it."}},
        {"FluentdInput.shared_key",
         {"The key senders must authenticate with; none asks for none."}},
        {"InputOTLP.port", {"The port of the OTLP gRPC receiver.", "", "yes"}},
        {"InputOTLP.data_type", {"The signal received.", "", "", "`log`, `trace`, `metric`"}},
        {"KafkaConsumer.endpoint", {"Broker addresses, separated by commas.", "", "yes"}},
        {"KafkaConsumer.topic", {"The topic to read.", "", "yes"}},
        {"KafkaConsumer.group_id", {"The consumer group."}},
        {"KafkaConsumer.sasl",
         {"SASL authentication (`PLAIN` unless `mechanism` says otherwise)."}},
        {"SASL.username", {"The SASL user."}},
        {"SASL.password", {"The SASL password."}},
        {"SASL.mechanism",
         {"The SASL mechanism.", "`PLAIN`", "", "`PLAIN`, `SCRAM-SHA-256`, `SCRAM-SHA-512`"}},
        {"NATSConsumer.input_mode",
         {"One subject, or numbered subjects shared among agents.", "", "",
          "`normal`, `distributed`"}},
        {"NATSConsumer.consumer_mode", {"How messages are fetched.", "", "", "`pull`, `push`"}},
        {"NATSConsumer.cluster_url", {"The NATS server or cluster."}},
        {"NATSConsumer.stream_name", {"The JetStream stream."}},
        {"NATSConsumer.subject", {"The subject to consume in `normal` mode."}},
        {"NATSConsumer.subject_prefix",
         {"In `distributed` mode the subjects are this prefix, `-` and a number."}},
        {"NATSConsumer.total_agent_count",
         {"In `distributed` mode: the agents sharing the subjects."}},
        {"NATSConsumer.total_subject_count", {"In `distributed` mode: the number of subjects."}},
        {"NATSConsumer.should_split_lines", {"Splits each message into lines."}},
        {"NATSConsumer.timeout", {"Time-out of the consumer's waits."}},
        {"NATSConsumer.ack_wait_duration", {"How long the server waits for an acknowledgment."}},
        {"NATSConsumer.disable_acks", {"Confirms no message to the server."}},
        {"PubSubConsumer.project_id", {"The cloud project."}},
        {"PubSubConsumer.sub_id", {"The subscription."}},
        {"PubSubConsumer.key", {"Service-account credentials inline (or `key_path`)."}},
        {"PubSubConsumer.key_path", {"A file with the service-account credentials (or `key`)."}},
        {"S3SQS.sqs_url", {"The queue that announces new objects."}},
        {"S3SQS.access_key_id", {"AWS access key identifier; needed without `role_arn`."}},
        {"S3SQS.access_secret", {"AWS secret access key; needed without `role_arn`."}},
        {"S3SQS.log_type",
         {"The objects' form: plain lines, load-balancer access logs or CloudTrail.", "plain lines",
          "", "`alb`, `cloudtrail`"}},
        {"InputCloudwatch.host", {"Only the agent on this host runs the input.", "every host"}},
        {"InputCloudwatch.region",
         {"Regular expression of the regions to read.", "every enabled region"}},
        {"InputCloudwatch.log_group", {"Regular expression of the log groups to read."}},
        {"InputCloudwatch.log_stream",
         {"Regular expression of the log streams to read.", "every stream"}},
        {"InputCloudwatch.lookback",
         {"A stream without a stored position is read from this long ago."}},
        {"InputCloudwatch.interval", {"How often the groups are read.", "`1m`"}},
        {"InputCloudwatch.prepend_timestamp", {"Writes each event's time, a tab and its text."}},
        {"InputCloudwatch.result_limit", {"The most events asked for in one request."}},
        {"InputCloudwatch.rate_limiters", {"Limits on the API's calls."}},
        {"RateLimiter.every", {"The limit's period."}},
        {"RateLimiter.limit", {"Calls allowed per period."}},
        {"RateLimiter.api_name",
         {"The call.", "", "", "`DescribeLogGroups`, `DescribeLogStreams`, `GetLogEvents`"}},
        {"EventHubCollector.connection_string",
         {"The hub's connection string (with `Endpoint` and `EntityPath`)."}},
        {"EventHubCollector.consumer_group", {"The consumer group.", "`$Default`"}},
        {"EventHubCollector.storage_account_name",
         {"Storage account of the leases and checkpoints (without `partition_ids`)."}},
        {"EventHubCollector.storage_account_key", {"That storage account's key."}},
        {"EventHubCollector.storage_container_name",
         {"Blob container of the leases and checkpoints."}},
        {"EventHubCollector.partition_ids",
         {"Partitions to read, separated by commas; checkpoints then go to files.",
          "every partition"}},
        {"EventHubCollector.checkpoint_dir", {"Folder of those checkpoint files."}},
        {"WinEvent.channel", {"The event log channel."}},
        {"TLS.disable_verify", {"Does not verify the peer's certificate."}},
        {"TLS.ca_file", {"File of trusted certificate authorities (PEM)."}},
        {"TLS.ca_path", {"Folder of trusted authorities, when `ca_file` is empty."}},
        {"TLS.crt_file", {"The own certificate (PEM)."}},
        {"TLS.key_file", {"The own private key (PEM)."}},
        {"TLS.key_password", {"Password of an encrypted private key."}},
        {"TLS.client_auth_type",
         {"What a listener asks of clients.", "`noclientcert`", "",
          "`requestclientcert`, `requireanyclientcert`, `verifyclientcertifgiven`, "
          "`requireandverifyclientcert`"}},
        {"TLS.min_version",
         {"The lowest TLS version.", "`TLSv1_2`", "",
          "`TLSv1_0`, `TLSv1_1`, `TLSv1_2`, `TLSv1_3`"}},
        {"TLS.max_version",
         {"The highest TLS version.", "no bound", "",
          "`TLSv1_0`, `TLSv1_1`, `TLSv1_2`, `TLSv1_3`"}},
        {"LateArrivalHandling.rule_metrics", {"How metric rules treat late records."}},
        {"LateArrivalHandling.patterns", {"How pattern clustering treats late records."}},
        {"LateArrivalHandlingOptions.ignore_after", {"Records older than this are ignored."}},
        {"LateArrivalHandlingOptions.report_with_original_timestamp",
         {"Reports late records under their own time (patterns only, with `ignore_after`)."}},
        {"SourceDetection.source_type",
         {"The kind of source to create.", "", "", "`K8s`, `Docker`, `ECS`, `File`, `Custom`"}},
        {"SourceDetection.optional", {"Handed on to the source detector."}},
        {"SourceDetection.processing_mode",
         {"How the mappings read a record.", "`json`", "", "`json`, `regex`, `attribute`"}},
        {"SourceDetection.field_mappings",
         {"Source attribute to where its value is in the record."}},
        {"Enrichments.from_path", {"Fields taken from the file path by patterns."}},
        {"Enrichments.from_k8s", {"Fields taken from the pod's Kubernetes metadata."}},
        {"Enrichments.dynamic", {"Fields made from templates."}},
        {"Enrichments.from_logs", {"Fields taken from the records (patterns or JSON paths)."}},
        {"Enrichments.failure_behavior", {"What to do when an enrichment fails."}},
        {"FromPath.field_mappings", {"Each field and the pattern over the path."}},
        {"FromK8s.field_mappings", {"Each field and the pod attribute."}},
        {"FromK8s.pod_identifier_pattern",
         {"Pattern that finds the pod's identifier in the path."}},
        {"DynamicFields.field_mappings", {"Each field and its template."}},
        {"FromLogs.field_mappings", {"Each field and where it is in the record."}},
        {"EnrichmentField.field_name", {"The field to set."}},
        {"EnrichmentField.transformers", {"Changes of the value (`regex`, `replace`)."}},
        {"Transformer.source", {"What to find."}},
        {"Transformer.target", {"What to put instead."}},
        {"Transformer.type",
         {"How `source` is found: a regular expression or a text.", "", "", "`regex`, `replace`"}},
        {"PathFieldMappings.pattern", {"Pattern over the path whose group is the value."}},
        {"K8sFieldMappings.pod_attribute", {"The pod attribute."}},
        {"DynamicFieldMappings.value", {"A template of the value."}},
        {"DynamicFieldMappings.json_path", {"A JSON path in the record."}},
        {"LogsFieldMappings.json_path", {"A JSON path in the record."}},
        // ---- filters
        {"Filter.name",
         {"The filter's name, by which inputs, workflows and rules list it.", "", "yes"}},
        {"FilterCondition.type",
         {"What the filter does.", "`regex`", "",
          "`regex`, `mask`, `timestamp`, `enrichment`, `combination`, `buffered-trace`, "
          "`drop-json-fields`, `source-detection`, `custom-attributes`, `extract-json-field`, "
          "`log-level-detector`, `buffered-otlp-trace-processor`, "
          "`buffered-elastic-apm-processor`, `base64-decode`, `gzip-decompressor`, "
          "`split-with-delimiter`, `log-filter-javascript`, `log-transformer-javascript`, "
          "`enrichment-using-javascript`"}},
        {"FilterCondition.negate",
         {"Inverts the filter: keeps what does not match (`regex`, `custom-attributes`, "
          "`combination`)."}},
        {"FilterCondition.pattern",
         {"The regular expression (`regex`, `mask`, `timestamp`, `custom-attributes`, "
          "`log-level-detector`)."}},
        {"FilterCondition.predefined_pattern",
         {"A named pattern to mask (`mask`): credit cards, e-mail addresses and the like."}},
        {"FilterCondition.mask", {"The replacement text (`mask`).", "`******`"}},
        {"FilterCondition.mask_captured", {"Replacement per named group (`mask`)."}},
        {"FilterCondition.trace_deadline",
         {"How long a trace is held (the buffered trace types)."}},
        {"FilterCondition.latency_threshold",
         {"Traces slower than this are kept (the buffered trace types)."}},
        {"FilterCondition.success_sample_rate",
         {"The share of successful traces kept (the buffered trace types)."}},
        {"FilterCondition.trace_id_pattern",
         {"Pattern of a trace's identifier (`buffered-trace`)."}},
        {"FilterCondition.failure_pattern", {"Pattern of a failed trace (`buffered-trace`)."}},
        {"FilterCondition.latency_pattern", {"Pattern of a trace's latency (`buffered-trace`)."}},
        {"FilterCondition.field_path", {"The JSON field (`extract-json-field`)."}},
        {"FilterCondition.field_paths", {"The JSON fields to drop (`drop-json-fields`)."}},
        {"FilterCondition.key", {"The attribute (`custom-attributes`)."}},
        {"FilterCondition.value", {"The attribute's value (`custom-attributes`)."}},
        {"FilterCondition.filter_name", {"Another filter, as a condition of a `combination`."}},
        {"FilterCondition.operator",
         {"How a `combination` joins its conditions.", "", "", "`and`, `or`"}},
        {"FilterCondition.filters_list", {"The conditions of a `combination`."}},
        {"FilterCondition.should_filter_traces",
         {"Filters traces (the OTLP and APM trace types)."}},
        {"FilterCondition.failure_path",
         {"Where a failure is marked in a trace (the OTLP and APM trace types)."}},
        {"FilterCondition.failure_value_pattern", {"Pattern of that mark's failing value."}},
        {"FilterCondition.payload_separator",
         {"Separator of APM payloads (`buffered-elastic-apm-processor`)."}},
        {"FilterCondition.enabled_types",
         {"APM record types handled (`buffered-elastic-apm-processor`)."}},
        {"FilterCondition.optimize_types",
         {"APM record types optimised (`buffered-elastic-apm-processor`)."}},
        {"FilterCondition.transaction_latency_path", {"Path of a transaction's latency (APM)."}},
        {"FilterCondition.span_latency_path", {"Path of a span's latency (APM)."}},
        {"FilterCondition.delimiter", {"Where `split-with-delimiter` splits.", "a line feed"}},
        {"FilterCondition.field_name",
         {"The field that receives the level (`log-level-detector`).", "`level`"}},
        {"FilterCondition.fallback_value",
         {"The level when none is found (`log-level-detector`)."}},
        {"FilterCondition.script", {"The script of the JavaScript types."}},
        {"FilterCondition.required", {"Accepted; nothing examines it."}},
        {"FilterCondition.keep_log_if_failed",
         {"Passes a line on as it was when the filter fails on it."}},
        {"FilterCondition.from_json", {"JSON fields that hold the time (`timestamp`)."}},
        {"FilterCondition.format", {"The time's format (`timestamp`)."}},
        {"TimestampFilterFromJSON.path", {"The JSON field of the time."}},
        {"TimestampFilterFromJSON.format", {"Its format."}},
        // ---- processors
        {"Rule.description", {"Free text."}},
        {"Rule.regexes", {"Rules that turn matching lines into metrics."}},
        {"Rule.ratios", {"Ratios of failure to success lines."}},
        {"Rule.traces", {"Times between start and finish lines."}},
        {"Rule.top_ks", {"Most frequent values."}},
        {"Rule.cluster", {"The log-pattern clustering rule."}},
        {"Rule.security", {"Security detection rules."}},
        {"Rule.anomaly_detectors", {"Anomaly scoring of collected statistics."}},
        {"Rule.heavy_aggregators", {"Accepted and kept; nothing acts on it."}},
        {"RuleCommons.name", {"The rule's name, by which workflows list it.", "", "yes"}},
        {"RuleCommons.interval", {"How often the rule reports.", "`1m`"}},
        {"RegexRule.pattern",
         {"The regular expression; named groups are dimensions and values.", "",
          "yes, unless `open_tsdb_metric`"}},
        {"RegexRule.dimensions", {"Named groups whose values split the metric."}},
        {"RegexRule.dimensions_as_attributes", {"Reports the dimensions as attributes."}},
        {"RegexRule.disable_reporting_in_prometheus",
         {"Leaves the rule out of the Prometheus page's rule metrics."}},
        {"RegexRule.distinct_count_dimension", {"A dimension whose distinct values are counted."}},
        {"RegexRule.script", {"A script of the rule."}},
        {"RegexRule.open_tsdb_metric", {"Reads lines as OpenTSDB metrics."}},
        {"RegexRule.numeric_dimension", {"The named group that holds the measured number."}},
        {"RegexRule.enabled_stats",
         {"The statistics to report.", "count, sum, averages and percentiles", "",
          "`count`, `avg`, `sum`, `min`, `max`, `p25`, `p75`, `p95`, `p99`, `stddev`, `anomaly1`, "
          "`anomaly2`, `anomalymin`"}},
        {"RegexRule.dimensions_groups", {"Groups of dimensions reported together."}},
        {"RegexRule.value_adjustment_rules", {"Arithmetic on reported values, by name."}},
        {"RegexRule.granular_metrics", {"Handed on to the rule's processor."}},
        {"RegexRule.dimension_number_limit", {"The most dimensions (at most 100)."}},
        {"RatioRule.success_pattern", {"Pattern of the success lines."}},
        {"RatioRule.failure_pattern", {"Pattern of the failure lines."}},
        {"TraceRule.start_pattern", {"Pattern of a trace's first line, with its identifier."}},
        {"TraceRule.finish_pattern", {"Pattern of its last line."}},
        {"TopKRule.pattern", {"The regular expression whose named groups are counted."}},
        {"TopKRule.k", {"How many values to report (1 to 100000).", "", "yes"}},
        {"TopKRule.lower_limit", {"A value is reported only above this count.", "`0`"}},
        {"TopKRule.separator", {"Joins the groups of a value.", "`,`"}},
        {"ClusterRule.name", {"The rule's name, by which workflows list it."}},
        {"ClusterRule.num_of_clusters", {"The most patterns reported (at least 1)."}},
        {"ClusterRule.samples_per_cluster", {"Sample lines kept per pattern."}},
        {"ClusterRule.reporting_frequency", {"How often patterns are reported (at least 30s)."}},
        {"ClusterRule.retention", {"How long a pattern is kept (0, or at least 1m)."}},
        {"ClusterRule.cpu_friendly", {"Clusters with less processor time."}},
        {"ClusterRule.throttle_limit_per_sec", {"The most lines clustered per second.", "`200`"}},
        {"ClusterRule.include_pattern_info_in_samples", {"Adds the pattern to its samples."}},
        {"ClusterRule.enable_send_all_patterns_to_destinations",
         {"Sends every pattern, not only the reported ones."}},
        {"SecurityRule.name", {"The rule's name."}},
        {"SecurityRule.pattern", {"Pattern of the lines it finds."}},
        {"SecurityRule.detection_filter", {"When matching lines become a finding."}},
        {"DetectionFilter.field", {"The field to count by."}},
        {"DetectionFilter.match_pattern", {"The pattern of that field."}},
        {"DetectionFilter.signature_field", {"The field that names the finding."}},
        {"DetectionFilter.threshold", {"Matches within the window that make a finding."}},
        {"DetectionFilter.window", {"The window."}},
        {"StatAnomalyRule.metric_name", {"The statistic to score."}},
        // ---- thresholds
        {"AdvancedThreshold.name",
         {"The threshold's name, by which workflows list it.", "", "yes"}},
        {"AdvancedThreshold.type", {"How several conditions combine.", "", "", "`and`"}},
        {"AdvancedThreshold.interval", {"The interval of a threshold with `conditions`."}},
        {"AdvancedThreshold.conditions", {"Conditions that must all hold."}},
        {"ThresholdCondition.metric_name", {"The metric."}},
        {"ThresholdCondition.metric_name_pattern", {"A pattern of metric names."}},
        {"ThresholdCondition.operator", {"The comparison (`>`, `>=`, `<`, `<=`, `==`, `!=`)."}},
        {"ThresholdCondition.value", {"The value compared with."}},
        {"ThresholdCondition.consecutive", {"Hits in a row before an alert."}},
        // ---- outputs
        {"Output.streams", {"Destinations of results as they are made."}},
        {"Output.archives", {"Destinations of raw lines in files."}},
        {"Output.triggers", {"Receivers of alerts."}},
        {"Destination.integration_name",
         {"The pusher's name when `name` is empty (an integration entry)."}},
        {"Destination.name", {"The destination's name, by which workflows list it.", "", "yes"}},
        {"Destination.type", {"The kind of destination.", "", "yes"}},
        {"Destination.features",
         {"The data kinds it takes, separated by commas (`metric`, `log`, `cluster`, `alert`, "
          "`topk` ...).",
          "every kind the type takes"}},
        {"Destination.endpoint", {"The destination's URL or address (broker list for `kafka`)."}},
        {"Destination.metric_token", {"The metrics token (`logzio`)."}},
        {"Destination.streaming_interval", {"Accepted; nothing reads it."}},
        {"Destination.bucket", {"The bucket (archives, `s3stream`; `influxdb` 2.x)."}},
        {"Destination.access_key", {"Access key (`dos`, `ibmos`, `minio`, `zenko`)."}},
        {"Destination.secret_key", {"Secret key (`dos`, `ibmos`, `minio`, `zenko`)."}},
        {"Destination.compression",
         {"Archive compression.", "`gzip`", "", "`gzip`, `zstd`, `snappy`, `uncompressed`"}},
        {"Destination.encoding", {"Archive format.", "`json`", "", "`json`, `avro`, `parquet`"}},
        {"Destination.use_native_compression",
         {"Compresses inside the format (Parquet, Avro) instead of the whole file."}},
        {"Destination.disable_ssl", {"Plain HTTP to an S3-style store."}},
        {"Destination.s3_force_path_style", {"Path-style bucket addresses."}},
        {"Destination.disable_metadata_ingestion", {"Writes no `.info.json` beside each archive."}},
        {"Destination.path_prefix",
         {"The folder layout of archive objects.", "`<YYYY>/<MM>/<DD>/<HH>/<tag>/<host>/`"}},
        {"Destination.archiver", {"Sends archives through an archiver agent."}},
        {"Destination.hmac_access_key", {"HMAC access key (`gcs`)."}},
        {"Destination.hmac_secret", {"HMAC secret (`gcs`)."}},
        {"Destination.log_group_name", {"The log group (`cloudwatch`)."}},
        {"Destination.log_stream_name", {"The log stream (`cloudwatch`)."}},
        {"Destination.log_stream_prefix", {"A prefix of the log streams (`cloudwatch`)."}},
        {"Destination.allow_label_override", {"Lets records name their stream (`cloudwatch`)."}},
        {"Destination.auto_create", {"Creates missing groups and streams (`cloudwatch`)."}},
        {"Destination.auto_configure", {"Configures the destination by itself (`cloudwatch`)."}},
        {"Destination.cloud_id", {"The Elastic cloud identifier (`elastic`; or `address`)."}},
        {"Destination.address", {"The cluster's addresses (`elastic`; or `cloud_id`)."}},
        {"Destination.apm_server_url", {"An APM intake server (`elastic`)."}},
        {"Destination.apm_token", {"Its token (`elastic`)."}},
        {"Destination.index", {"The index (`splunk`, `elastic`)."}},
        {"Destination.version", {"The InfluxDB version.", "", "", "`1.x`, `2.x`"}},
        {"Destination.organization", {"The organisation (`influxdb` 2.x)."}},
        {"Destination.db", {"The database (`influxdb` 1.x)."}},
        {"Destination.http_user", {"User (`influxdb` 1.x)."}},
        {"Destination.http_password", {"Password (`influxdb` 1.x)."}},
        {"Destination.host",
         {"The host to send to (`otlp`, `fqport`, `fluentd`, `graylog`, `observeinc`, `honeycomb`, "
          "`appdynamics`)."}},
        {"Destination.port", {"The port (`otlp`, `influxdb`, the port types)."}},
        {"Destination.topic", {"The topic (`kafka`)."}},
        {"Destination.sasl",
         {"SASL authentication (`kafka`; `PLAIN` unless `mechanism` says otherwise)."}},
        {"Destination.required_acks", {"Acknowledgments a send waits for (`kafka`).", "`1`"}},
        {"Destination.batch_size", {"Messages per batch (`kafka`).", "`1000`"}},
        {"Destination.batch_bytes", {"Bytes per batch (`kafka`).", "`512000`"}},
        {"Destination.batch_timeout", {"Longest wait for a batch (`kafka`).", "`10s`"}},
        {"Destination.async", {"Sends without waiting (`kafka`)."}},
        {"Destination.max_message_size", {"The largest message (`kafka`)."}},
        {"Destination.log_host", {"The log intake (`datadog`, `newrelic`).", "the service's own"}},
        {"Destination.metric_host",
         {"The metric intake (`datadog`, `newrelic`).", "the service's own"}},
        {"Destination.event_host",
         {"The event intake (`datadog`, `newrelic`).", "the service's own"}},
        {"Destination.pool_size", {"TCP connections kept (the port types).", "`5`"}},
        {"Destination.schema", {"The record schema of the port types."}},
        {"Destination.custom_tags", {"Tags added to every record, each a template."}},
        {"Destination.account_name",
         {"The storage account (`blob`); the account identifier (`newrelic`)."}},
        {"Destination.account_key", {"The storage account's key (`blob`)."}},
        {"Destination.container", {"The blob container (`blob`)."}},
        {"Destination.auto_create_container", {"Creates the container when missing (`blob`)."}},
        {"Destination.grouped_events", {"Sends events grouped (`loggly`)."}},
        {"Destination.send_as_is", {"Sends records unchanged (`kafka`, `elastic`)."}},
        {"Destination.send_as_is_options", {"How `send_as_is` records are sent (`elastic`)."}},
        {"Destination.fqac_enrichment", {"Fields of anomaly captures (`elastic`)."}},
        {"Destination.encoder",
         {"The encoding of the port types.", "one JSON object a line", "", "`json`, `msgpack`"}},
        {"Destination.message_template", {"The fields of each line, templates (`loki`)."}},
        {"Destination.dataset_name", {"The dataset (`honeycomb`)."}},
        {"Destination.unpacking", {"Unpacks records into fields (`honeycomb`)."}},
        {"Destination.tag_prefix", {"Prefix of the tags (the port types)."}},
        {"Destination.mounted_path", {"The local folder of the archives (`localstorage`)."}},
        {"Destination.log_endpoint", {"The log endpoint (`dynatrace`)."}},
        {"Destination.metric_endpoint", {"The metric endpoint (`dynatrace`)."}},
        {"Destination.flush_interval", {"How often objects are written (`s3stream`).", "`3m`"}},
        {"Destination.flush_bytesize", {"The size at which an object is written (`s3stream`)."}},
        {"Destination.global_account_name", {"The global account (`appdynamics`)."}},
        {"Destination.schema_name", {"The events schema (`appdynamics`)."}},
        {"Destination.alert_as_log",
         {"Sends alerts as log lines too (`loki`, `newrelic`, `datadog`)."}},
        {"Destination.alert_as_event", {"Sends alerts as events (`newrelic`).", "`true`"}},
        {"Destination.project_id", {"The project (`cloudmonitoring`)."}},
        {"Destination.key", {"The service account key (`cloudmonitoring`)."}},
        {"Destination.key_path", {"A file with the key (`cloudmonitoring`)."}},
        {"Destination.send_as_json", {"Sends observations as JSON (`sumologic`)."}},
        {"Destination.buffer_path",
         {"Keeps failed sends on disk there and sends them again.",
          "none: what still fails is dropped"}},
        {"Destination.buffer_ttl", {"How long kept sends stay.", "`10m`"}},
        {"Destination.buffer_max_bytesize", {"The buffer's size limit.", "no limit"}},
        {"Destination.base_type",
         {"The log base type (`azure`).", "", "", "`EventData`, `MessageData`"}},
        {"Destination.worker_count", {"Sending workers (`elastic`)."}},
        {"Destination.bulk_indexer_worker_count", {"Bulk indexer workers (`elastic`)."}},
        {"Destination.bulk_indexer_async_write_timeout_interval",
         {"Bulk indexer write time-out (`elastic`)."}},
        {"Destination.root_metric_name", {"Prefix of the metric names (`wavefront`)."}},
        {"Destination.include_agent_tag_in_metric_name",
         {"Puts the agent's tag in metric names (`wavefront`)."}},
        {"Destination.data_transformers", {"Accepted; nothing reads it."}},
        {"Destination.disable_compaction", {"Keeps the archive out of compaction."}},
        {"Destination.use_environment_for_credentials", {"Accepted; nothing reads it."}},
        {"Destination.insecure", {"Skips the server's certificate check."}},
        {"Archiver.endpoint", {"The archiver agent's endpoint."}},
        {"Archiver.token", {"Its token."}},
        {"PathPrefix.order",
         {"The folders, in order (`Year`, `Month`, `Day`, `Hour`, `tag`, `host`, `15Minute` "
          "...)."}},
        {"PathPrefix.format", {"The folder text, one `%s` per entry of `order`."}},
        {"SendAsIsOptions.nest_under",
         {"The key records are nested under (needed with `include_fq_metadata`)."}},
        {"SendAsIsOptions.include_fq_metadata", {"Adds the agent's metadata."}},
        {"SendAsIsOptions.on_failure_options", {"What to do with records that are not JSON."}},
        {"OnFailureOptions.sub_field_name", {"The key such a record's text goes under."}},
        {"FQACEnrichment.fqac_id_field", {"Field of the capture's identifier."}},
        {"FQACEnrichment.metric_name_field", {"Field of the metric's name."}},
        {"DataTransformer.name", {"The transformer's name."}},
        {"DataTransformer.script", {"Its script."}},
        {"Trigger.integration_name", {"Marks an integration entry."}},
        {"Trigger.name", {"The trigger's name, by which workflows list it.", "", "yes"}},
        {"Trigger.type",
         {"The receiver (any case).", "", "yes",
          "`slack`, `teams`, `action`, `webhook`, `jira`, `remedy`, `bigpanda`, `eventhub`, "
          "`moogsoft`, `awslambda`, `pagerduty`, `victorops`, `servicenow`, `azurefunctions`"}},
        {"Trigger.endpoint", {"The notification target (for `action`: the command's words)."}},
        {"Trigger.suppression_window", {"How long like alerts are held back.", "`20m`"}},
        {"Trigger.suppression_mode",
         {"`global` suppresses across the agent's workflows.", "local"}},
        {"Trigger.context_logs_size", {"Lines of context handed to the notifier."}},
        {"Trigger.notify_content", {"The message's layout."}},
        {"Trigger.app_key", {"The application key."}},
        {"Trigger.payload", {"The webhook body, templates over the alert."}},
        {"Trigger.custom_headers", {"Extra request headers, templates."}},
        {"NotifyContentConfig.title", {"The message's title."}},
        {"NotifyContentConfig.disable_default_fields", {"Leaves the default fields out."}},
        {"NotifyContentConfig.custom_fields", {"Fields of your own, templates."}},
        {"NotifyContentConfig.advanced_content", {"A whole message of your own."}},
        // ---- settings
        {"FQLogs.level",
         {"Level of the agent's log.", "`info`", "", "`debug`, `info`, `warn`, `error`"}},
        {"FQLogs.secure_logging", {"Replaces the links in the agent's log lines."}},
        {"FQSetting.tag",
         {"Names this agent; records and archive paths carry it (`FQ_TAG_OVERRIDE` wins)."}},
        {"FQSetting.log", {"The agent's own log."}},
        {"FQSetting.anomaly_capture_size", {"Lines kept around an anomaly."}},
        {"FQSetting.anomaly_capture_bytesize", {"Bytes kept around an anomaly."}},
        {"FQSetting.anomaly_capture_duration", {"Time kept around an anomaly."}},
        {"FQSetting.anomaly_capture_centered",
         {"Centres the capture on the anomaly (with `anomaly_capture_duration`)."}},
        {"FQSetting.multiline_max_size", {"The most lines of a multi-line record."}},
        {"FQSetting.multiline_max_bytesize", {"The most bytes of a multi-line record."}},
        {"FQSetting.capture_flush_mode", {"How captures are flushed."}},
        {"FQSetting.capture_flush_custom", {"Capture flushing by groups of input labels."}},
        {"FQSetting.soft_cpu_limit", {"A processor limit the agent keeps to."}},
        {"FQSetting.ephemeral", {"Marks the agent as short-lived."}},
        {"FQSetting.attributes",
         {"The agent's environment, app and region, as tags of what it sends."}},
        {"FQSetting.persisting_cursor_settings",
         {"Where read positions are kept across restarts."}},
        {"FQSetting.max_file_per_glob_path", {"The most files one path pattern tails."}},
        {"FQSetting.forget_file_after", {"A file unchanged this long is let go."}},
        {"FQSetting.total_seek_capacity", {"Bytes all tailers read in one round."}},
        {"FQSetting.max_seek_size", {"Bytes one file is read in one round."}},
        {"FQSetting.source_discovery_interval", {"How often new sources are looked for."}},
        {"FQSetting.file_tailer_buffer_size", {"Lines a tailer holds."}},
        {"FQSetting.router_per_source_buffer_size", {"Lines waiting per source group."}},
        {"FQSetting.archive_flush_interval", {"How often archives are written."}},
        {"FQSetting.archive_flush_on_fqac", {"Writes archives when an anomaly is captured."}},
        {"FQSetting.archive_flush_on_metric_finding",
         {"Writes archives when a metric finding is made."}},
        {"FQSetting.archive_max_byte_limit", {"The size at which an archive is written early."}},
        {"FQSetting.source_detection_eviction_period",
         {"How long a detected source stays without records."}},
        {"FQSetting.agent_stats_enabled", {"Reports the agent's statistics."}},
        {"FQSetting.internal_prom_stats_enabled",
         {"Serves the agent's statistics on the Prometheus page (`FQ_PROM_PORT`)."}},
        {"FQSetting.rule_metrics_prom_stats_enabled",
         {"Serves the rule metrics on the Prometheus page."}},
        {"FQSetting.max_incomplete_line_buffer_size",
         {"Bytes kept of a line whose end has not come."}},
        {"FQSetting.metric_column_opts", {"Columns the metric outputs leave out."}},
        {"FQSetting.granular_incoming_metrics_enabled",
         {"Reports incoming statistics per source in detail."}},
        {"FQSetting.data_preferences", {"Which data kinds go to the backend."}},
        {"FQSetting.disable_printer", {"Stops printing records to the console."}},
        {"FQSetting.supervised_learning", {"Samples of lines sent for learning."}},
        {"FQSetting.resource_limits", {"Limits of the agent's resource use."}},
        {"FQSetting.misc", {"Other settings by name."}},
        {"FQSetting.grace_period", {"A duration of grace at start."}},
        {"FQSetting.archive", {"An archive of the agent's own."}},
        {"Attributes.environment", {"The environment."}},
        {"Attributes.app", {"The application."}},
        {"Attributes.region", {"The region."}},
        {"PersistingCursorSettings.path", {"The folder of the cursor file."}},
        {"PersistingCursorSettings.file_name", {"The cursor file's name."}},
        {"PersistingCursorSettings.flush_interval", {"How often positions are written."}},
        {"CaptureFlushCustom.label_grouping", {"Groups of input labels flushed together."}},
        {"CaptureFlushCustom.fallback_mode", {"The mode of the other labels."}},
        {"MetricColumnOptions.drop_columns", {"The columns and the metrics they apply to."}},
        {"DroppedColumn.name", {"The column."}},
        {"DroppedColumn.exceptions", {"Metrics that keep it."}},
        {"DroppedColumn.metric_categories", {"Categories it applies to."}},
        {"DataPreferences.metrics", {"Sends metrics."}},
        {"DataPreferences.fqac", {"Sends anomaly captures."}},
        {"DataPreferences.alert", {"Sends alerts."}},
        {"DataPreferences.event", {"Sends events."}},
        {"DataPreferences.health", {"Sends health."}},
        {"DataPreferences.cluster_pattern", {"Sends patterns."}},
        {"DataPreferences.cluster_sample", {"Sends pattern samples."}},
        {"DataPreferences.log", {"Sends lines."}},
        {"DataPreferences.heartbeat", {"Sends heartbeats."}},
        {"DataPreferences.archive", {"Sends archives."}},
        {"DataPreferences.agent_self_log", {"Sends the agent's own log."}},
        {"SupervisedLearning.enabled", {"Turns sampling on."}},
        {"SupervisedLearning.sample_msg_count", {"Lines per sample."}},
        {"SupervisedLearning.reporting_frequency", {"How often samples are sent."}},
        {"SupervisedLearning.once_every", {"How often sampling runs."}},
        {"SupervisedLearning.disable_compression", {"Sends samples uncompressed."}},
        {"FQResourceLimits.cpu_utilization_limit", {"Processor limit."}},
        {"FQResourceLimits.memory_utilization_limit_inMB", {"Memory limit in MB."}},
        {"FQResourceLimits.memory_utilization_limit_percent", {"Memory limit in percent."}},
        {"FQResourceLimits.persistent_storage_size_limit", {"Disk limit."}},
        {"Archive.name", {"The archive's name."}},
        {"Archive.credential_path", {"A credentials file."}},
        {"Archive.s3_bucket", {"The bucket."}},
        {"Archive.s3_region", {"The bucket's region."}},
        {"Archive.compress", {"Compresses the archive."}},
        {"Archive.size", {"The archive's size."}},
        {"Archive.buffer", {"Its buffer."}},
        {"Buffer.path", {"The buffer's folder."}},
    };
    // Has to come after the table, because it edits entries that must already exist and its
    // defaults must win over those typed above. FQSetting.tag, for example, has only a description
    // in the table; after this call its default is the getter's tag in backticks, followed by the
    // name of the variable that can replace it. Settings which this pass does not touch keep what
    // the table gave them, which for FQSetting.soft_cpu_limit is a description and no default.
    SettingsDefaults(t);
    // Handed out in place or by move, so the entries are not copied. The map is sorted by key: the
    // grouping under section remarks helps whoever edits the table but is lost to a caller that
    // iterates. Two entries with an equal key do not clash at compile time or at run time; the map
    // keeps one and silently drops the other, so look for an existing key before adding one.
    return t;
  }();
  // Callers share this one map. Reading it needs no lock, as nothing writes to it after
  // construction. It lasts until static objects are destroyed at exit, so the destructor of
  // another static object should not rely on it.
  return texts;
}

namespace {

// An input entry of `kind`, its keys at column 6, fed to a workflow by its labels.
WorkflowExample Input(std::string_view kind, std::string_view entry) {
  // The entry is pasted in as it is, so it must bring its own indentation, with the dash at column
  // 4, and end in a line feed; without that, "workflows:" would run on from its last line. It must
  // also carry the label app, because the fixed workflow selects its inputs by that label. With
  // kind "ports" the result starts with "inputs:", then "ports:" at column 2, then the entry, then
  // the workflow. The 6 tells RequiredKeys where the entry's keys stand.
  return {Sprintf("inputs:\n  %s:\n%s"
                  "workflows:\n  main:\n    input_labels: [app]\n",
                  kind, entry),
          6};
}

// A rule entry of `kind` that a workflow runs.
WorkflowExample Rule(std::string_view kind, std::string_view entry, std::string_view name) {
  // A rule reads nothing by itself, so the document brings a files input labelled app for the
  // workflow to draw on. The name argument has to equal the name inside the entry, since the
  // workflow lists the rule by it: "latency" stands in both places for regexes. The key column
  // depends on the kind because cluster is a single mapping with its keys directly at column 4,
  // while the other kinds used here are lists, whose dash at column 4 puts the keys at 6. Another
  // kind that is not a list would need its own case.
  return {Sprintf("inputs:\n  files:\n    - labels: app\n      path: /var/log/app/*.log\n"
                  "processors:\n  %s:\n%s"
                  "workflows:\n  main:\n    input_labels: [app]\n    processors: [%s]\n",
                  kind, entry, name),
          kind == "cluster" ? size_t{4} : size_t{6}};
}

// A stream of `type` that a workflow sends to.
WorkflowExample Stream(std::string_view entry) {
  // The workflow sends to the fixed name out, so the entry must contain "name: out"; with another
  // name the workflow would refer to a destination that the document does not define. The stream's
  // type is a line of the entry too, as there is no argument for it. The text is pasted in
  // unchanged and needs its own indentation and a final line feed, or the workflows section would
  // be joined to its last line.
  return {Sprintf("inputs:\n  files:\n    - labels: app\n      path: /var/log/app/*.log\n"
                  "outputs:\n  streams:\n%s"
                  "workflows:\n  main:\n    input_labels: [app]\n    destinations: [out]\n",
                  entry),
          6};
}

// Section names follow the path in the document: brackets mark a list, as in "inputs.files[]",
// their absence marks a single mapping, as in "processors.cluster", and a stream adds its type
// after the brackets, as in "outputs.streams[].kafka". ExampleOf looks for these exact strings.
// Keeping the map inside a function means that it is built on first use, whatever the order in
// which other static objects are initialised.
const std::map<std::string, WorkflowExample>& Examples() {
  // The otlp document is written out in full instead of going through Input, because its entry has
  // no labels and the workflow takes its lines from a files input beside it. The otlp entry has to
  // stand first: both entries have their keys at column 6, and RequiredKeys works on the first one
  // it meets. In the patterns, a doubled backslash in the C++ literal is a single one in the
  // document, and the YAML single quotes keep it as it is, where double quotes would treat it as
  // an escape.
  static const std::map<std::string, WorkflowExample> examples = {
      {"inputs.files[]", Input("files", "    - labels: app\n      path: /var/log/app/*.log\n")},
      {"inputs.ports[]",
       Input("ports", "    - labels: app\n      protocol: tcp\n      port: 5140\n")},
      {"inputs.containers[]",
       Input("containers", "    - labels: app\n      include: ['image=.*web.*']\n")},
      {"inputs.kubernetes[]",
       Input("kubernetes", "    - labels: app\n      include: ['namespace=prod']\n")},
      {"inputs.ecs[]", Input("ecs", "    - labels: app\n      include: ['task-family=shop']\n")},
      {"inputs.execs[]", Input("execs",
                               "    - labels: app\n      name: disk\n      command: df -h /\n"
                               "      interval: 5m\n")},
      {"inputs.demos[]", Input("demos",
                               "    - labels: app\n      name: demo\n      speed: 1s\n"
                               "      error_interval: 1m\n      error_count: 5\n")},
      {"inputs.fq_ports[]",
       Input("fq_ports", "    - labels: app\n      protocol: tcp\n      port: 4555\n")},
      {"inputs.fluentds[]", Input("fluentds", "    - labels: app\n      port: 24224\n")},
      {"inputs.otlp[]",
       {"inputs:\n  otlp:\n    - port: 4317\n      data_type: log\n"
        "  files:\n    - labels: app\n      path: /var/log/app/*.log\n"
        "workflows:\n  main:\n    input_labels: [app]\n",
        6}},
      {"inputs.kafkas[]", Input("kafkas",
                                "    - labels: app\n      endpoint: kafka-1:9092,kafka-2:9092\n"
                                "      topic: app-logs\n      group_id: fernquill\n")},
      {"inputs.nats[]",
       Input("nats",
             "    - labels: app\n      input_mode: normal\n      consumer_mode: pull\n"
             "      cluster_url: nats://nats.example.com:4222\n"
             "      stream_name: logs\n      subject: app\n")},
      {"inputs.pubsubs[]",
       Input("pubsubs",
             "    - labels: app\n      project_id: my-project\n"
             "      sub_id: app-logs\n      key_path: /etc/fernquill/gcp-key.json\n")},
      {"inputs.eventhubs[]",
       Input("eventhubs",
             "    - labels: app\n      connection_string: "
             "'Endpoint=sb://hub.servicebus.example.net/;SharedAccessKeyName=read;"
             "SharedAccessKey=KEY;EntityPath=app-logs'\n"
             "      partition_ids: '0,1'\n      checkpoint_dir: /var/lib/fernquill/eventhubs\n")},
      {"inputs.s3_sqs[]", Input("s3_sqs",
                                "    - labels: app\n      sqs_url: "
                                "https://sqs.us-east-1.amazonaws.com/123456789012/new-objects\n"
                                "      region: us-east-1\n      access_key_id: AKIAEXAMPLE\n"
                                "      access_secret: SECRET\n")},
      {"inputs.cloudwatches[]", Input("cloudwatches",
                                      "    - labels: app\n      region: us-east-1\n"
                                      "      log_group: /aws/lambda/.*\n      lookback: 1h\n"
                                      "      interval: 1m\n")},
      {"processors.regexes[]",
       Rule("regexes",
            "    - name: latency\n      pattern: 'took (?P<latency_ms>\\d+)ms'\n"
            "      interval: 1m\n",
            "latency")},
      {"processors.ratios[]", Rule("ratios",
                                   "    - name: errors\n      success_pattern: 'status=2\\d\\d'\n"
                                   "      failure_pattern: 'status=5\\d\\d'\n",
                                   "errors")},
      {"processors.traces[]",
       Rule("traces",
            "    - name: checkout\n      start_pattern: 'start order=(?P<id>\\d+)'\n"
            "      finish_pattern: 'done order=(?P<id>\\d+)'\n",
            "checkout")},
      {"processors.top_ks[]",
       Rule("top_ks", "    - name: users\n      pattern: 'user=(?P<user>\\w+)'\n      k: 10\n",
            "users")},
      {"processors.cluster",
       Rule("cluster",
            "    name: patterns\n    num_of_clusters: 50\n    samples_per_cluster: 2\n"
            "    reporting_frequency: 1m\n",
            "patterns")},
      {"outputs.streams[].kafka",
       Stream("    - name: out\n      type: kafka\n      endpoint: kafka-1:9092\n"
              "      topic: fernquill\n")},
      {"outputs.streams[].loki", Stream("    - name: out\n      type: loki\n      endpoint: "
                                        "https://loki.example.com/loki/api/v1/push\n"
                                        "      user: '12345'\n      api_key: KEY\n")},
      {"outputs.streams[].influxdb",
       Stream("    - name: out\n      type: influxdb\n      version: 2.x\n"
              "      endpoint: https://influx.example.com:8086\n      token: TOKEN\n"
              "      bucket: metrics\n      organization: shop\n")},
      {"outputs.streams[].otlp",
       Stream("    - name: out\n      type: otlp\n      host: collector.example.com\n"
              "      port: 4317\n")},
  };
  // ExampleOf returns pointers into this map. They stay good because the map has static storage
  // and no entry is erased or rewritten once it is built; both have to remain so if the way it is
  // filled changes.
  return examples;
}

// Lets the config code decide what a valid document is, so that no second list of rules has to be
// kept here. A text that does not parse and one that parses but does not pass validation both give
// false. The reason for the failure is lost, which is enough for RequiredKeys, as it asks only
// whether the document still stands.
bool Loads(const std::string& yaml) {
  auto cfg = config::v2::Unmarshal(yaml);
  // The left side has to be tested first: when parsing has failed there is no config to call
  // Validate on, and the && then skips the call.
  return cfg && cfg->Validate();
}

}  // namespace

// Gives the names in the map's sorted order and not in that of the table: "inputs.cloudwatches[]"
// comes first and "processors.traces[]" last. The strings are copies, so the caller may keep or
// change the list without touching the map. A name from this list, passed on unchanged, gets a
// non-null result from ExampleOf.
std::vector<std::string> WorkflowExampleSections() {
  std::vector<std::string> out;
  // The binding has to name both halves of the pair, though only the section is wanted here.
  // Taking the pair by reference avoids copying a whole document just to read its name.
  for (const auto& [section, unused] : Examples()) out.push_back(section);
  return out;
}

// Returns a pointer into the shared map, or null when the section has no example, so the result
// has to be tested before use. The match is exact: "inputs.files[]" is found but "inputs.files" is
// not, and "outputs.streams[]" needs a type after it, as in "outputs.streams[].loki". A key that
// has a text need not have an example: Inputs.winevents is described in the table, yet
// "inputs.winevents[]" gives null. The caller does not own the result and must not delete it.
const WorkflowExample* ExampleOf(const std::string& section) {
  auto it = Examples().find(section);
  // Examples() gives the same static map on each call, which is what allows the iterator to be
  // compared with this end(). The comparison has to come before the dereference, since the end
  // iterator refers to no entry.
  return it == Examples().end() ? nullptr : &it->second;
}

// Works by trial: a key counts as required when the document no longer loads without it and its
// value. The full document must load for this to tell anything; if it did not, leaving out a
// harmless key would fail too, and the key would be reported. The answer holds for the given
// example only: a key that is needed just because of its neighbours counts, and one whose
// alternative is also present does not. Each key tested costs a full parse, and a validation if
// that succeeds.
std::set<std::string> RequiredKeys(const WorkflowExample& example) {
  std::vector<std::string> lines;
  std::istringstream in(example.document);
  // getline drops the line feeds and yields no extra empty line for the final one, so the
  // rebuilding below can add a line feed to each line it keeps. Splitting once at the start gives
  // both loops the same indexes: i for the key under test and j for the copy.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Being a set, it gives the names in sorted order, not in the order of the document, and holds a
  // repeated name once.
  std::set<std::string> required;
  // Turns true at the first key that stands at the key column and stays true. Until then,
  // shallower lines lead towards the entry and have to be passed over, such as "inputs:" at column
  // 0 and "ports:" at column 2. Afterwards a shallower line means that the entry is over.
  bool in_entry = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The reference holds for the whole pass, as the vector is not changed once it has been
    // filled.
    const std::string& l = lines[i];
    // Only spaces count as indentation here. A tab would be taken for the first character of the
    // text, so example documents must be indented with spaces, as YAML requires in any case.
    const size_t col = l.find_first_not_of(' ');
    // A blank line has no column and does not end an entry. It has to be left here, before the
    // next test, because compare() throws std::out_of_range when the start lies beyond the end of
    // the string, as npos does.
    if (col == std::string::npos) continue;
    // True for a line that opens a list item, with its first key beside the dash. compare() stops
    // at the end of the line, so a dash standing alone is compared as a single character, does not
    // match, and is not treated as an item; it causes no exception either.
    const bool item = l.compare(col, 2, "- ") == 0;
    // Puts the key beside a dash on a level with the keys below it. In "- labels: app" with the
    // dash at column 4, the key is at 6, the same column as "path:" on the next line. Without the
    // shift the line would count as column 4, and the first key of a list entry would be passed
    // over.
    const size_t key_col = item ? col + 2 : col;
    // In the cluster example, whose keys are at column 4, this stops at "workflows:". Without it
    // the loop would go on to input_labels and processors in the workflow, which also stand at
    // column 4, and test them as if they were keys of the rule. The in_entry test keeps the
    // shallow lines above the entry from ending the search before it has begun.
    if (key_col < example.key_column && in_entry) break;  // past the entry
    // Leaves aside lines that are not at the entry's key level: those above it at other columns,
    // and those nested deeper in a value, which are removed together with their key. In the
    // cluster example the files input has its keys at column 6 and not at 4, so it passes by here
    // without being taken for the rule.
    if (key_col != example.key_column) continue;
    // Two entries of one list have their keys at the same column, and only the dash tells where
    // the second begins. The test has to come before in_entry is set, or the entry's own first
    // line would end the loop.
    if (item && in_entry) break;  // the next entry
    in_entry = true;
    // Searches from the key onwards and takes the first colon. In "endpoint: kafka-1:9092" that is
    // the one after endpoint and not the one inside the address.
    const size_t colon = l.find(':', key_col);
    // A line at the key column without a colon names no key, so there is nothing to leave out and
    // no document to try. The entry has begun all the same, since in_entry is already set.
    if (colon == std::string::npos) continue;
    // Starts empty for each key, so that one key is missing at a time and a failed load can be put
    // down to that key alone.
    std::string without;
    // Copies the document line by line, apart from the key at i and the lines of its value. The
    // body moves j as well, to jump over a value that spans several lines.
    for (size_t j = 0; j < lines.size(); ++j) {
      if (j == i) {
        // The dash must survive when the key beside it goes. For "- labels: app" this leaves the
        // indentation and a bare dash, and "path:" on the next line still forms the mapping of
        // that item. If the whole line were dropped, the remaining keys would no longer belong to
        // a list item; the load could then fail because of the broken layout, and the first key
        // would look required whether it is or not.
        if (item) without += l.substr(0, col) + "-\n";
        // The value may go on below the key, so the search for its end starts at the next line.
        // When the whole value stands on the key's own line, as in "port: 5140", the search stops
        // at once and end remains j + 1.
        size_t end = j + 1;
        // The bound is needed for a key whose value runs to the end of the document, where no
        // shallower line follows to stop the search.
        while (end < lines.size()) {
          // This is the plain column, without the shift for a dash that key_col has. A next list
          // item with its dash at column 4 therefore ends the value of a key at column 6.
          const size_t c = lines[end].find_first_not_of(' ');
          // Deeper lines belong to the value, and blank lines are taken along with it. A line at
          // the key's own column ends it, so a nested list or mapping has to be indented further
          // than its key to be removed with it. For a key at column 6, a list at column 8 goes
          // too, and the next key at 6 stays.
          if (c != std::string::npos && c <= key_col) break;
          ++end;
        }
        // The loop's own ++j comes next, so j has to stop one short of the first line to keep. For
        // a one-line value at index 3, end is 4, j stays 3 and the copy resumes at 4; with two
        // nested lines below it, end is 6, j becomes 5 and the copy resumes at 6.
        j = end - 1;
        // Skips the append below, which would otherwise put the last line of the removed part back
        // into the document.
        continue;
      }
      // The other lines go in unchanged, the workflow included. The labels and names that tie the
      // document together thus stay in place, unless the key under test is itself one of them, as
      // labels is; leaving that out also cuts the entry off from its workflow.
      without += lines[j] + "\n";
    }
    // A parse failure and a failed validation count alike. The name is cut from the original line:
    // for "port: 5140" indented by six spaces, key_col is 6 and the colon is at 10, so substr(6,
    // 4) gives port. It is the bare key, without the record prefix that the keys of
    // WorkflowKeyTexts carry, so a caller that wants to match the two has to add or strip that
    // prefix.
    if (!Loads(without)) required.insert(l.substr(key_col, colon - key_col));
  }
  // Empty when no key stands at the key column, and also when the example still loads whichever
  // key is left out. The result does not tell these two cases apart, so a wrong key_column in an
  // example shows up as missing names and not as an error.
  return required;
}

}  // namespace fq::docs
