#include "fq/agent/graph_run.h"

#include <set>
#include <string_view>

#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::agent {

GraphBuild NoGraphBuild() {
  return [](const Context&, const RunV3Params& params, runtime::StopRegister&) -> Result<void> {
    params.Logger->Warn(
        "The graph engine is not part of this agent yet: the configuration is loaded and "
        "validated, but none of its %d nodes runs",
        params.Config->Nodes.size());
    return Ok();
  };
}

Result<void> RunConfigV3(const Context& ctx, const RunV3Params& params, const GraphBuild& build) {
  runtime::Logger& logger = *params.Logger;
  auto stoppers = runtime::NewStopRegister("RunConfigV3-Stopper", kRunStopperTimeout, logger);
  struct StopOnReturn {
    runtime::StopRegister& stoppers;
    runtime::Logger& logger;
    ~StopOnReturn() {
      if (auto r = stoppers.Stop(Background()); !r) {
        logger.Error("Failed to stop %s, err: %v", stoppers.name(), r.error());
      }
    }
  } stop_on_return{*stoppers, logger};

  if (auto r = build(ctx, params, *stoppers); !r) return r;
  logger.Info("Configuration loaded and running");
  ctx.Done().Wait();
  return Ok();
}

namespace {

// The node types a graph document may name, and those it may hold at most once.
const std::set<std::string, std::less<>>& NodeTypes() {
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

const std::set<std::string, std::less<>>& AtMostOnceTypes() {
  static const std::set<std::string, std::less<>> types = {
      "fq_agent_stats_input",       "fq_system_stats_input", "fq_container_stats_input",
      "fq_pipeline_io_stats_input", "fq_k8s_metrics_input",  "fq_component_health_input",
      "fq_node_health_input",       "fq_patterns_output",    "fq_archive_output",
      "fq_metrics_output",          "fq_health_output"};
  return types;
}

class NodeTypeCatalogue final : public config::v3::NodeSpecLookup {
 public:
  std::optional<config::v3::NodeTypeInfo> Lookup(std::string_view type) const override {
    if (!NodeTypes().contains(type)) return std::nullopt;
    return config::v3::NodeTypeInfo{AtMostOnceTypes().contains(type)};
  }
};

}  // namespace

void InstallNodeTypeCatalogue() {
  config::v3::SetNodeSpecLookupFactory([] { return std::make_unique<NodeTypeCatalogue>(); });
}

}  // namespace fq::agent
