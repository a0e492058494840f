// The node-spec catalogue the validation tests install: the catalogue's node types and the ones
// that a document may hold at most once, with the checks of this build's node records.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/lookup.h"

namespace fq::config::v3::testing {

inline const std::set<std::string, std::less<>>& CatalogueTypes() {
  static const std::set<std::string, std::less<>> types = {"file_input",
                                                           "kubernetes_input",
                                                           "demo_input",
                                                           "exec_input",
                                                           "tcp_input",
                                                           "udp_input",
                                                           "http_input",
                                                           "fluentd_input",
                                                           "splunk_hec_input",
                                                           "k8s_traffic_input",
                                                           "docker_input",
                                                           "fq_agent_stats_input",
                                                           "fq_system_stats_input",
                                                           "fq_container_stats_input",
                                                           "fq_pipeline_io_stats_input",
                                                           "fq_k8s_metrics_input",
                                                           "fq_component_health_input",
                                                           "fq_node_health_input",
                                                           "memory_input",
                                                           "route",
                                                           "regex_filter",
                                                           "mask",
                                                           "top_k",
                                                           "log_level_detector",
                                                           "log_to_metric",
                                                           "log_to_pattern",
                                                           "split_with_delimiter",
                                                           "base64_decode",
                                                           "gzip_decompress",
                                                           "enrich",
                                                           "extract_json_field",
                                                           "threshold",
                                                           "source_manipulate",
                                                           "opentsdb_parse",
                                                           "ratio",
                                                           "log_transform",
                                                           "output_transform",
                                                           "archive_buffered",
                                                           "item_buffered",
                                                           "incoming_stats_processor",
                                                           "observer",
                                                           "elastic_output",
                                                           "datadog_output",
                                                           "splunk_output",
                                                           "sumologic_output",
                                                           "openmetrics_output",
                                                           "tcp_output",
                                                           "http_output",
                                                           "fluentd_output",
                                                           "fq_patterns_output",
                                                           "fq_archive_output",
                                                           "fq_metrics_output",
                                                           "fq_health_output",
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
                                                           "webhook_output"};
  return types;
}

inline const std::set<std::string, std::less<>>& AtMostOnceTypes() {
  static const std::set<std::string, std::less<>> types = {
      "fq_agent_stats_input",       "fq_system_stats_input", "fq_container_stats_input",
      "fq_pipeline_io_stats_input", "fq_k8s_metrics_input",  "fq_component_health_input",
      "fq_node_health_input",       "fq_patterns_output",    "fq_archive_output",
      "fq_metrics_output",          "fq_health_output"};
  return types;
}

class TestCatalogue final : public NodeSpecLookup {
 public:
  std::optional<NodeTypeInfo> Lookup(std::string_view type) const override {
    if (!CatalogueTypes().contains(type)) return std::nullopt;
    NodeTypeInfo info{AtMostOnceTypes().contains(type)};
    if (auto built_in = records_->Lookup(type)) info.Check = built_in->Check;
    return info;
  }

 private:
  std::shared_ptr<const NodeSpecLookup> records_ = ::fq::graph::NodeSpecLookupOf();
};

// Validation options that look node types up in the test catalogue.
inline ValidationOptions WithTestCatalogue(RunsNodeType runs_node_type = {}) {
  return {.catalogue = std::make_shared<TestCatalogue>(),
          .runs_node_type = std::move(runs_node_type)};
}

}  // namespace fq::config::v3::testing
