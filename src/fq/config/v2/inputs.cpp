/*
 * Ties each YAML key of the inputs section to the member that holds it, for strict decoding and
 * for writing the document back. Each DescribeRecord overload builds its table on the first call,
 * in a function-local static whose initialisation is thread-safe, and returns a reference that
 * stays valid while the program runs; the pointer argument only selects the overload and is not
 * read. Small records are nested in larger ones, either under a key of their own or inline, where
 * their keys stand at the outer level. Keys are the document format, so changing one affects
 * existing documents, whereas member names appear in validation paths.
 */
#include "fq/config/v2/inputs.h"

#include "fq/config/v2/describe.h"

namespace fq::config::v2 {

using codec::kSecret;
using codec::Record;

const Record<SASL>& DescribeRecord(const SASL*) {
  using R = SASL;
  // The secret mark sits on the field and not on the record, so username and mechanism remain
  // ordinary values. A credential added to any record here needs its own mark.
  static const auto r = Record<R>("SASL")
                            .Field(FQ_F("username", Username))
                            .Field(FQ_F("password", Password), kSecret)
                            .Field(FQ_F("mechanism", Mechanism))
                            .Done();
  return r;
}

const Record<SourceDetection>& DescribeRecord(const SourceDetection*) {
  using R = SourceDetection;
  // Used in two shapes: under source_detection in LogInputCommons, and inline in a filter's
  // condition. A key added here therefore also appears among the keys of every filter and must not
  // clash with them.
  static const auto r = Record<R>("SourceDetection")
                            .Field(FQ_F("source_type", SourceType))
                            .Field(FQ_F("optional", Optional))
                            .Field(FQ_F("processing_mode", ProcessingMode))
                            .Field(FQ_F("field_mappings", FieldMappings))
                            .Done();
  return r;
}

const Record<LateArrivalHandlingOptions>& DescribeRecord(const LateArrivalHandlingOptions*) {
  using R = LateArrivalHandlingOptions;
  // ValidateIgnoreLateArrival tells an absent report_with_original_timestamp from one set to
  // false, so the member has to keep that difference through decoding.
  static const auto r =
      Record<R>("LateArrivalHandlingOptions")
          .Field(FQ_F("ignore_after", IgnoreAfter))
          .Field(FQ_F("report_with_original_timestamp", ReportWithOriginalTimestamp))
          .Done();
  return r;
}

const Record<LateArrivalHandling>& DescribeRecord(const LateArrivalHandling*) {
  using R = LateArrivalHandling;
  // Both blocks go through the same kind of options, so the format offers
  // report_with_original_timestamp under rule_metrics as well. ValidateIgnoreLateArrival is what
  // turns it down there; the table does not.
  static const auto r = Record<R>("LateArrivalHandling")
                            .Field(FQ_F("rule_metrics", RuleMetrics))
                            .Field(FQ_F("patterns", Patterns))
                            .Done();
  return r;
}

const Record<Transformer>& DescribeRecord(const Transformer*) {
  using R = Transformer;
  // The type is a free string at this level. CheckMapping narrows it to empty, "regex" or
  // "replace" and demands a source that is not blank; it does not look at the target.
  static const auto r = Record<R>("Transformer")
                            .Field(FQ_F("source", Source))
                            .Field(FQ_F("target", Target))
                            .Field(FQ_F("type", Type))
                            .Done();
  return r;
}

const Record<EnrichmentField>& DescribeRecord(const EnrichmentField*) {
  using R = EnrichmentField;
  // The part that the four mapping records below have in common. Each takes it inline, so a
  // document writes field_name directly beside pattern or json_path, and CheckMapping can handle
  // all four kinds through this one type.
  static const auto r = Record<R>("EnrichmentField")
                            .Field(FQ_F("field_name", FieldName))
                            .Field(FQ_F("transformers", Transformers))
                            .Done();
  return r;
}

const Record<PathFieldMappings>& DescribeRecord(const PathFieldMappings*) {
  using R = PathFieldMappings;
  // The pattern is not tested by ValidateEnrichments, which passes null for it: the rule of
  // exactly one of pattern and json_path belongs to LogsFieldMappings alone.
  static const auto r = Record<R>("PathFieldMappings")
                            .Inline(FQ_I(EnrichmentField))
                            .Field(FQ_F("pattern", Pattern))
                            .Done();
  return r;
}

const Record<K8sFieldMappings>& DescribeRecord(const K8sFieldMappings*) {
  using R = K8sFieldMappings;
  // Apart from the shared name and transformers, a mapping of this kind holds just the pod
  // attribute, so CheckMapping has neither a pattern nor a path to examine for it.
  static const auto r = Record<R>("K8sFieldMappings")
                            .Inline(FQ_I(EnrichmentField))
                            .Field(FQ_F("pod_attribute", PodAttribute))
                            .Done();
  return r;
}

const Record<DynamicFieldMappings>& DescribeRecord(const DynamicFieldMappings*) {
  using R = DynamicFieldMappings;
  // The path may not contain an asterisk: "$.user.id" passes, while "$.items[*].id" is reported by
  // CheckMapping. Nothing there requires a path, so a mapping may give only a value.
  static const auto r = Record<R>("DynamicFieldMappings")
                            .Inline(FQ_I(EnrichmentField))
                            .Field(FQ_F("value", Value))
                            .Field(FQ_F("json_path", JSONPath))
                            .Field(FQ_F("fallback_value", FallbackValue))
                            .Done();
  return r;
}

const Record<LogsFieldMappings>& DescribeRecord(const LogsFieldMappings*) {
  using R = LogsFieldMappings;
  // Exactly one of pattern and json_path must be non-empty, which the table cannot express and
  // CheckMapping enforces. The fallback value takes no part in that rule.
  static const auto r = Record<R>("LogsFieldMappings")
                            .Inline(FQ_I(EnrichmentField))
                            .Field(FQ_F("pattern", Pattern))
                            .Field(FQ_F("json_path", JSONPath))
                            .Field(FQ_F("fallback_value", FallbackValue))
                            .Done();
  return r;
}

const Record<FromPath>& DescribeRecord(const FromPath*) {
  using R = FromPath;
  // The list sits under field_mappings and not directly under from_path, the same layout as the
  // other three sources, which leaves room for settings of the whole block.
  static const auto r = Record<R>("FromPath").Field(FQ_F("field_mappings", FieldMappings)).Done();
  return r;
}

const Record<FromK8s>& DescribeRecord(const FromK8s*) {
  using R = FromK8s;
  // The identifier pattern belongs to the block as a whole, not to a single mapping, so all
  // mappings of one from_k8s share it.
  static const auto r = Record<R>("FromK8s")
                            .Field(FQ_F("field_mappings", FieldMappings))
                            .Field(FQ_F("pod_identifier_pattern", PodIdentifierPattern))
                            .Done();
  return r;
}

const Record<DynamicFields>& DescribeRecord(const DynamicFields*) {
  using R = DynamicFields;
  // In documents this block is called "dynamic"; DynamicFields is the name seen in validation
  // paths.
  static const auto r =
      Record<R>("DynamicFields").Field(FQ_F("field_mappings", FieldMappings)).Done();
  return r;
}

const Record<FromLogs>& DescribeRecord(const FromLogs*) {
  using R = FromLogs;
  // Its list has the same key as those of the other sources, but the elements are of another type
  // and also accept pattern, json_path and fallback_value.
  static const auto r = Record<R>("FromLogs").Field(FQ_F("field_mappings", FieldMappings)).Done();
  return r;
}

const Record<Enrichments>& DescribeRecord(const Enrichments*) {
  using R = Enrichments;
  // Several members are named like their types, for example FromPath; the R:: that FQ_F puts in
  // front makes the name mean the member. Each source may be missing, which ValidateEnrichments
  // tests before reading its mappings. In a filter these keys are inline, in an input they stand
  // under enrichments.
  static const auto r = Record<R>("Enrichments")
                            .Field(FQ_F("from_path", FromPath))
                            .Field(FQ_F("from_k8s", FromK8s))
                            .Field(FQ_F("dynamic", DynamicFields))
                            .Field(FQ_F("from_logs", FromLogs))
                            .Field(FQ_F("failure_behavior", FailureBehavior))
                            .Done();
  return r;
}

const Record<LogInputCommons>& DescribeRecord(const LogInputCommons*) {
  using R = LogInputCommons;
  // The settings that log-producing inputs share. They are inlined into each such input, so a key
  // added here becomes valid in all of them at once and must not repeat a key that one of them
  // already has, such as path, port or interval. Source detection and enrichments keep keys of
  // their own here, unlike in a filter.
  static const auto r =
      Record<R>("LogInputCommons")
          .Field(FQ_F("labels", Labels))
          .Field(FQ_F("enable_incoming_line_anomalies", EnableIncomingLineAnomalies))
          .Field(FQ_F("filters", Filters))
          .Field(FQ_F("add_ingestion_time", AddIngestionTime))
          .Field(FQ_F("skip_ingestion_time_on_failure", SkipIngestionTimeOnFailure))
          .Field(FQ_F("auto_log_level_detector", AutoLogLevelDetector))
          .Field(FQ_F("source_detection", SourceDetection))
          .Field(FQ_F("enrichments", Enrichments))
          .Done();
  return r;
}

const Record<InputStats>& DescribeRecord(const InputStats*) {
  using R = InputStats;
  // Has its own labels instead of the inline LogInputCommons, so keys such as filters or
  // enrichments are not part of a stats input. Labels are still needed for workflows to pick the
  // input.
  static const auto r = Record<R>("InputStats")
                            .Field(FQ_F("labels", Labels))
                            .Field(FQ_F("enabled", Enabled))
                            .Field(FQ_F("interval", Interval))
                            .Done();
  return r;
}

const Record<ProcessMatcher>& DescribeRecord(const ProcessMatcher*) {
  using R = ProcessMatcher;
  // Users and commands are separate lists, so one matcher can hold several of each.
  static const auto r =
      Record<R>("ProcessMatcher").Field(FQ_F("users", Users)).Field(FQ_F("cmds", Cmds)).Done();
  return r;
}

const Record<ProcessGroup>& DescribeRecord(const ProcessGroup*) {
  using R = ProcessGroup;
  // Labels belong to the group, so workflows can pick process groups of the same input separately.
  static const auto r = Record<R>("ProcessGroup")
                            .Field(FQ_F("labels", Labels))
                            .Field(FQ_F("include", Include))
                            .Field(FQ_F("exclude", Exclude))
                            .Done();
  return r;
}

const Record<ProcessStats>& DescribeRecord(const ProcessStats*) {
  using R = ProcessStats;
  // There is no labels key at this level, since the groups carry them. The list is "groups" in a
  // document and ProcessGroups in validation paths.
  static const auto r = Record<R>("ProcessStats")
                            .Field(FQ_F("groups", ProcessGroups))
                            .Field(FQ_F("enabled", Enabled))
                            .Field(FQ_F("interval", Interval))
                            .Done();
  return r;
}

const Record<K8sEvents>& DescribeRecord(const K8sEvents*) {
  using R = K8sEvents;
  // Unlike the stats inputs, this one takes the full LogInputCommons, so filters and enrichments
  // can be set beside enabled.
  static const auto r =
      Record<R>("K8sEvents").Inline(FQ_I(LogInputCommons)).Field(FQ_F("enabled", Enabled)).Done();
  return r;
}

const Record<K8sTraffic>& DescribeRecord(const K8sTraffic*) {
  using R = K8sTraffic;
  // Labels are declared directly and LogInputCommons is left out, so the input offers include and
  // exclude rules but no filters key. These rules have the source type "K8sTraffic" in
  // ValidateIncludeExcludeFilters.
  static const auto r = Record<R>("K8sTraffic")
                            .Field(FQ_F("labels", Labels))
                            .Field(FQ_F("include", Include))
                            .Field(FQ_F("exclude", Exclude))
                            .Done();
  return r;
}

const Record<AgentComponentsHealth>& DescribeRecord(const AgentComponentsHealth*) {
  using R = AgentComponentsHealth;
  // Same keys as AgentHeartbeat but a record of its own, so the two can gain different settings
  // without affecting each other.
  static const auto r = Record<R>("AgentComponentsHealth")
                            .Field(FQ_F("labels", Labels))
                            .Field(FQ_F("enabled", Enabled))
                            .Done();
  return r;
}

const Record<AgentHeartbeat>& DescribeRecord(const AgentHeartbeat*) {
  using R = AgentHeartbeat;
  // There is no interval key, in contrast to InputStats; labels and the switch are all a document
  // can set.
  static const auto r = Record<R>("AgentHeartbeat")
                            .Field(FQ_F("labels", Labels))
                            .Field(FQ_F("enabled", Enabled))
                            .Done();
  return r;
}

const Record<ResourceMonitoringInputs>& DescribeRecord(const ResourceMonitoringInputs*) {
  using R = ResourceMonitoringInputs;
  // Inputs takes this record inline, so both switches are written directly under inputs, next to
  // files and ports. The keys contain "usage" and the member names do not, which matters when
  // matching a validation path to a document.
  static const auto r =
      Record<R>("ResourceMonitoringInputs")
          .Field(FQ_F("disable_localhost_resource_usage_monitor", DisableLocalhostResourceMonitor))
          .Field(FQ_F("disable_docker_resource_usage_monitor", DisableDockerResourceMonitor))
          .Done();
  return r;
}

const Record<InputFile>& DescribeRecord(const InputFile*) {
  using R = InputFile;
  // boost_stacktrace_detection is stored in EnableStackTrace, here and in the other inputs that
  // offer it, so searching the code for the key's words does not lead to the member.
  static const auto r = Record<R>("InputFile")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("path", Path))
                            .Field(FQ_F("line_pattern", LinePattern))
                            .Field(FQ_F("exclude", Exclude))
                            .Field(FQ_F("docker_mode", DockerMode))
                            .Field(FQ_F("auto_detect_line_pattern", AutoDetectLinePattern))
                            .Field(FQ_F("boost_stacktrace_detection", EnableStackTrace))
                            .Field(FQ_F("enable_persisting_cursor", EnablePersistingCursor))
                            .Field(FQ_F("separate_source", SeparateSource))
                            .Field(FQ_F("late_arrival_handling", LateArrivalHandling))
                            .Done();
  return r;
}

namespace {

// The fields that container and pod inputs begin with, in their declared order.
template <class R>
Record<R>&& ContainerFields(Record<R>&& r) {
  // The template parameter has to be called R, because FQ_F and FQ_I expand to &R::member. A named
  // rvalue reference is an lvalue, hence the std::move to continue the chain on the same object.
  // What comes back refers to the caller's temporary, so the caller has to finish with Done() in
  // the same full expression; keeping the reference longer would leave it dangling.
  return std::move(r)
      .Inline(FQ_I(LogInputCommons))
      .Field(FQ_F("include", Include))
      .Field(FQ_F("exclude", Exclude))
      .Field(FQ_F("line_pattern", LinePattern))
      .Field(FQ_F("auto_detect_line_pattern", AutoDetectLinePattern))
      .Field(FQ_F("boost_stacktrace_detection", EnableStackTrace));
}

}  // namespace

const Record<DockerContainers>& DescribeRecord(const DockerContainers*) {
  using R = DockerContainers;
  // The shared fields are the whole record: no late_arrival_handling or cursor setting exists for
  // this kind. A field meant for one kind only must go after the ContainerFields call of that
  // kind, not into the helper.
  static const auto r = ContainerFields(Record<R>("DockerContainers")).Done();
  return r;
}

const Record<KubernetesPods>& DescribeRecord(const KubernetesPods*) {
  using R = KubernetesPods;
  // The pod-only keys follow the shared ones, so the order is labels and the other commons,
  // include through boost_stacktrace_detection, then json_format and the rest. The include and
  // exclude rules correspond to source type "K8s" in ValidateIncludeExcludeFilters.
  static const auto r = ContainerFields(Record<R>("KubernetesPods"))
                            .Field(FQ_F("json_format", JSONFormat))
                            .Field(FQ_F("late_arrival_handling", LateArrivalHandling))
                            .Field(FQ_F("enable_persisting_cursor", EnablePersistingCursor))
                            .Field(FQ_F("preserve_original_timestamp", PreserveOriginalTimestamp))
                            .Done();
  return r;
}

const Record<ECSContainers>& DescribeRecord(const ECSContainers*) {
  using R = ECSContainers;
  // Adds late arrival handling to the shared fields but, unlike pods, neither a persisted cursor
  // nor the original timestamp setting.
  static const auto r = ContainerFields(Record<R>("ECSContainers"))
                            .Field(FQ_F("late_arrival_handling", LateArrivalHandling))
                            .Done();
  return r;
}

const Record<WinEvent>& DescribeRecord(const WinEvent*) {
  using R = WinEvent;
  // One channel per entry; reading several channels takes several entries, each with labels and
  // filters of its own.
  static const auto r =
      Record<R>("WinEvent").Inline(FQ_I(LogInputCommons)).Field(FQ_F("channel", Channel)).Done();
  return r;
}

const Record<InputExec>& DescribeRecord(const InputExec*) {
  using R = InputExec;
  // Both command and script are plain optional keys in the table, and nothing here makes them
  // exclude each other.
  static const auto r = Record<R>("InputExec")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("command", Command))
                            .Field(FQ_F("script", Script))
                            .Field(FQ_F("interval", Interval))
                            .Done();
  return r;
}

const Record<InputDemo>& DescribeRecord(const InputDemo*) {
  using R = InputDemo;
  // The error settings come as a pair, an interval and a count, and are independent of speed as
  // far as the format goes.
  static const auto r = Record<R>("InputDemo")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("name", Name))
                            .Field(FQ_F("speed", Speed))
                            .Field(FQ_F("error_interval", ErrorInterval))
                            .Field(FQ_F("error_count", ErrorCount))
                            .Done();
  return r;
}

const Record<InputPort>& DescribeRecord(const InputPort*) {
  using R = InputPort;
  // Compared with FQPortCollector this record has stack trace detection but no listen address,
  // read limits, schema or late arrival handling, so an entry cannot simply be moved between ports
  // and fq_ports.
  static const auto r = Record<R>("InputPort")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("protocol", Protocol))
                            .Field(FQ_F("port", Port))
                            .Field(FQ_F("line_pattern", LinePattern))
                            .Field(FQ_F("tls", TLS))
                            .Field(FQ_F("auto_detect_line_pattern", AutoDetectLinePattern))
                            .Field(FQ_F("boost_stacktrace_detection", EnableStackTrace))
                            .Done();
  return r;
}

const Record<FQPortCollector>& DescribeRecord(const FQPortCollector*) {
  using R = FQPortCollector;
  // FluentdInput inlines this record whole, so each key added here also becomes a key of fluentds
  // entries and must differ from shared_key.
  static const auto r = Record<R>("FQPortCollector")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("port", Port))
                            .Field(FQ_F("protocol", Protocol))
                            .Field(FQ_F("listen", Listen))
                            .Field(FQ_F("read_timeout", ReadTimeout))
                            .Field(FQ_F("schema", Schema))
                            .Field(FQ_F("read_size", ReadSize))
                            .Field(FQ_F("tls", TLS))
                            .Field(FQ_F("line_pattern", LinePattern))
                            .Field(FQ_F("auto_detect_line_pattern", AutoDetectLinePattern))
                            .Field(FQ_F("late_arrival_handling", LateArrivalHandling))
                            .Field(FQ_F("base_type", BaseType))
                            .Done();
  return r;
}

const Record<FluentdInput>& DescribeRecord(const FluentdInput*) {
  using R = FluentdInput;
  // Two inline levels are flattened: LogInputCommons lies within FQPortCollector, which lies
  // within this record, yet a document writes labels, port and shared_key side by side. The shared
  // key is a credential and therefore marked.
  static const auto r = Record<R>("FluentdInput")
                            .Inline(FQ_I(FQPortCollector))
                            .Field(FQ_F("shared_key", SharedKey), kSecret)
                            .Done();
  return r;
}

const Record<InputOTLP>& DescribeRecord(const InputOTLP*) {
  using R = InputOTLP;
  // Offers just a port and a data type beyond the commons; line patterns and TLS, which the port
  // inputs have, are not keys of this input.
  static const auto r = Record<R>("InputOTLP")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("port", Port))
                            .Field(FQ_F("data_type", DataType))
                            .Done();
  return r;
}

const Record<KafkaConsumer>& DescribeRecord(const KafkaConsumer*) {
  using R = KafkaConsumer;
  // The credentials sit one level down under sasl, and the secret mark on the password comes with
  // the SASL record, so none is repeated here.
  static const auto r = Record<R>("KafkaConsumer")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("endpoint", Endpoint))
                            .Field(FQ_F("topic", Topic))
                            .Field(FQ_F("group_id", GroupID))
                            .Field(FQ_F("tls", TLS))
                            .Field(FQ_F("sasl", SASL))
                            .Done();
  return r;
}

const Record<NATSConsumer>& DescribeRecord(const NATSConsumer*) {
  using R = NATSConsumer;
  // The subject can be given whole or through subject_prefix with the two totals; the table
  // accepts any mix of these keys, so a rule about which belong together has to be kept by
  // validation.
  static const auto r = Record<R>("NATSConsumer")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("input_mode", InputMode))
                            .Field(FQ_F("consumer_mode", ConsumerMode))
                            .Field(FQ_F("cluster_url", ClusterURL))
                            .Field(FQ_F("stream_name", StreamName))
                            .Field(FQ_F("subject", Subject))
                            .Field(FQ_F("subject_prefix", SubjectPrefix))
                            .Field(FQ_F("total_agent_count", TotalAgentCount))
                            .Field(FQ_F("total_subject_count", TotalSubjectCount))
                            .Field(FQ_F("should_split_lines", ShouldSplitLines))
                            .Field(FQ_F("timeout", Timeout))
                            .Field(FQ_F("ack_wait_duration", AckWaitDuration))
                            .Field(FQ_F("disable_acks", DisableAcks))
                            .Done();
  return r;
}

const Record<PubSubConsumer>& DescribeRecord(const PubSubConsumer*) {
  using R = PubSubConsumer;
  // The key itself is marked secret, while key_path only names a file and stays readable, which
  // helps when a wrong path has to be found.
  static const auto r = Record<R>("PubSubConsumer")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("project_id", ProjectID))
                            .Field(FQ_F("sub_id", SubID))
                            .Field(FQ_F("key", Key), kSecret)
                            .Field(FQ_F("key_path", KeyPath))
                            .Done();
  return r;
}

const Record<S3SQS>& DescribeRecord(const S3SQS*) {
  using R = S3SQS;
  // The keys leave out the AWS prefix of the members: access_secret is AWSAccessSecret in
  // validation paths. Only the secret half of the key pair is marked, the key's id is an
  // identifier.
  static const auto r = Record<R>("S3SQS")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("sqs_url", SQSURL))
                            .Field(FQ_F("access_key_id", AWSAccessKeyID))
                            .Field(FQ_F("access_secret", AWSAccessSecret), kSecret)
                            .Field(FQ_F("region", AWSRegion))
                            .Field(FQ_F("role_arn", RoleARN))
                            .Field(FQ_F("external_id", ExternalID))
                            .Field(FQ_F("log_type", LogType))
                            .Done();
  return r;
}

const Record<InputCloudwatch>& DescribeRecord(const InputCloudwatch*) {
  using R = InputCloudwatch;
  // The key pair is spelled differently from S3SQS, aws_key_id and aws_sec_key here against
  // access_key_id and access_secret there, so credentials copied between the two kinds need their
  // keys changed. The role keys are the same in both.
  static const auto r = Record<R>("InputCloudwatch")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("host", Host))
                            .Field(FQ_F("region", Region))
                            .Field(FQ_F("log_group", LogGroup))
                            .Field(FQ_F("log_stream", LogStream))
                            .Field(FQ_F("lookback", Lookback))
                            .Field(FQ_F("interval", Interval))
                            .Field(FQ_F("prepend_timestamp", PrependTimestamp))
                            .Field(FQ_F("result_limit", ResultLimit))
                            .Field(FQ_F("rate_limiters", RateLimiters))
                            .Field(FQ_F("aws_key_id", AwsKeyID))
                            .Field(FQ_F("aws_sec_key", AwsSecKey), kSecret)
                            .Field(FQ_F("role_arn", RoleARN))
                            .Field(FQ_F("external_id", ExternalID))
                            .Done();
  return r;
}

const Record<EventHubCollector>& DescribeRecord(const EventHubCollector*) {
  using R = EventHubCollector;
  // An Event Hubs connection string carries its access key inside the text, so the entire value is
  // marked, not just the separate storage key. Account and container names are plain.
  static const auto r = Record<R>("EventHubCollector")
                            .Inline(FQ_I(LogInputCommons))
                            .Field(FQ_F("connection_string", ConnectionString), kSecret)
                            .Field(FQ_F("consumer_group", ConsumerGroup))
                            .Field(FQ_F("storage_account_name", StorageAccountName))
                            .Field(FQ_F("storage_account_key", StorageAccountKey), kSecret)
                            .Field(FQ_F("storage_container_name", StorageContainerName))
                            .Field(FQ_F("partition_ids", PartitionIDs))
                            .Field(FQ_F("checkpoint_dir", CheckpointDirectory))
                            .Done();
  return r;
}

const Record<Inputs>& DescribeRecord(const Inputs*) {
  using R = Inputs;
  // Each kind of input has its own key here, and a new kind cannot be configured until it gets
  // one. Two pairs are easily confused: containers fills Containers while docker_containers fills
  // Docker, and ports fills Ports while fq_ports fills FQPortCollectors. Several keys are shorter
  // than their members, so a problem in files is reported under InputFiles. The resource
  // monitoring record is the only inline one, which puts its switches at this level.
  static const auto r = Record<R>("Inputs")
                            .Field(FQ_F("system_stats", SystemStats))
                            .Field(FQ_F("container_stats", ContainerStats))
                            .Field(FQ_F("kubernetes_stats", KubernetesStats))
                            .Field(FQ_F("agent_stats", AgentStats))
                            .Field(FQ_F("process_stats", ProcessStats))
                            .Field(FQ_F("k8s_events", K8sEvents))
                            .Field(FQ_F("k8s_traffic", K8sTraffic))
                            .Field(FQ_F("agent_components_health", AgentComponentsHealth))
                            .Field(FQ_F("agent_heartbeat", AgentHeartbeat))
                            .Field(FQ_F("files", InputFiles))
                            .Field(FQ_F("winevents", WinEvents))
                            .Field(FQ_F("ports", Ports))
                            .Field(FQ_F("containers", Containers))
                            .Field(FQ_F("execs", Execs))
                            .Field(FQ_F("demos", Demos))
                            .Field(FQ_F("kubernetes", Kubernetes))
                            .Field(FQ_F("ecs", ECSContainers))
                            .Field(FQ_F("fq_ports", FQPortCollectors))
                            .Field(FQ_F("eventhubs", EventHubs))
                            .Field(FQ_F("kafkas", KafkaConsumers))
                            .Field(FQ_F("s3_sqs", S3SQSInputs))
                            .Field(FQ_F("cloudwatches", CloudwatchInputs))
                            .Field(FQ_F("otlp", OTLPs))
                            .Field(FQ_F("pubsubs", PubSubConsumers))
                            .Field(FQ_F("nats", NATSConsumers))
                            .Field(FQ_F("fluentds", FluentdInputs))
                            .Inline(FQ_I(ResourceMonitoringInputs))
                            .Field(FQ_F("docker_containers", Docker))
                            .Done();
  return r;
}

}  // namespace fq::config::v2
