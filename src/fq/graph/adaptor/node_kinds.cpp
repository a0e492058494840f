#include "fq/graph/adaptor/node_kinds.h"

namespace fq::graph::adaptor {

const NodeTypeSet& InputNodeTypes() {
  static const NodeTypeSet set{"file_input",
                               "demo_input",
                               "kubernetes_input",
                               "exec_input",
                               "tcp_input",
                               "udp_input",
                               "http_input",
                               "fluentd_input",
                               "splunk_hec_input",
                               "k8s_traffic_input",
                               "memory_input",
                               "docker_input",
                               "fq_agent_stats_input",
                               "fq_system_stats_input",
                               "fq_container_stats_input",
                               "fq_pipeline_io_stats_input",
                               "fq_k8s_metrics_input",
                               "fq_component_health_input",
                               "fq_node_health_input"};
  return set;
}

const NodeTypeSet& ProcessorNodeTypes() {
  static const NodeTypeSet set{"route",           "regex_filter",       "mask",
                               "top_k",           "log_level_detector", "log_to_metric",
                               "log_to_pattern",  "extract_json_field", "split_with_delimiter",
                               "gzip_decompress", "base64_decode",      "enrich",
                               "threshold",       "source_manipulate",  "opentsdb_parse",
                               "ratio",           "log_transform",      "output_transform",
                               "item_buffered",   "archive_buffered",   "incoming_stats_processor",
                               "archiver_client", "archiver_server",    "observer"};
  return set;
}

const NodeTypeSet& OutputNodeTypes() {
  static const NodeTypeSet set{"elastic_output",
                               "datadog_output",
                               "splunk_output",
                               "sumologic_output",
                               "openmetrics_output",
                               "tcp_output",
                               "http_output",
                               "fluentd_output",
                               "s3_output",
                               "gcs_output",
                               "blob_output",
                               "localstorage_output",
                               "minio_output",
                               "digitalocean_spaces_output",
                               "ibm_object_storage_output",
                               "zenko_output",
                               "slack_output",
                               "teams_output",
                               "webhook_output",
                               "fq_patterns_output",
                               "fq_archive_output",
                               "fq_metrics_output",
                               "fq_health_output"};
  return set;
}

const NodeTypeSet& BackendOutputNodeTypes() {
  static const NodeTypeSet set{"fq_patterns_output", "fq_archive_output", "fq_metrics_output",
                               "fq_health_output"};
  return set;
}

const NodeTypeSet& NotifierOutputNodeTypes() {
  static const NodeTypeSet set{"slack_output", "teams_output", "webhook_output"};
  return set;
}

const NodeTypeSet& WatchedSourceTypes() {
  static const NodeTypeSet set{"File", "K8s", "Docker", "ECS"};
  return set;
}

const NodeTypeSet& EngineOnlyProcessorTypes() {
  static const NodeTypeSet set{"item_buffered", "archive_buffered", "incoming_stats_processor",
                               "archiver_client", "archiver_server"};
  return set;
}

const NodeTypeSet& BufferProcessorTypes() {
  static const NodeTypeSet set{"ratio", "top_k", "log_to_metric", "log_to_pattern"};
  return set;
}

std::optional<Kind> ClassifyNodeType(std::string_view type, bool backend_outputs_by_engine) {
  const std::string t(type);
  if (BackendOutputNodeTypes().Has(t) && backend_outputs_by_engine) return Kind::kBackendOutput;
  if (InputNodeTypes().Has(t)) return Kind::kInput;
  if (OutputNodeTypes().Has(t)) {
    if (NotifierOutputNodeTypes().Has(t)) return Kind::kNotifier;
    if (BackendOutputNodeTypes().Has(t)) return Kind::kBackendOutput;
    return Kind::kDestination;
  }
  if (ProcessorNodeTypes().Has(t)) return Kind::kProcessor;
  return std::nullopt;
}

}  // namespace fq::graph::adaptor
