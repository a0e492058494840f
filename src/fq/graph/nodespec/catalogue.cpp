#include <map>
#include <utility>

#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/nodespec/manager.h"

namespace fq::graph::nodespec {
namespace {

using Types = std::vector<DataType>;

Types T(std::initializer_list<const char*> names) {
  Types out;
  for (const char* n : names) out.push_back({n});
  return out;
}

struct Row {
  const char* type;
  std::vector<std::string> subcategories;
  Types in;
  Types out;
  const char* release;
  const char* visibility;
  bool at_most_once = false;
  bool not_visible = false;
  bool mutates = false;
  std::vector<Path> paths = {};
  Types internal_in = {};
  bool incoming_mutates = false;
};

NodeSpec Make(const char* category, const Row& r) {
  NodeSpec s;
  s.IncomingDataTypes = r.in;
  s.OutgoingDataTypes = r.out;
  if (!r.internal_in.empty()) s.InternalIncomingDataTypes = r.internal_in;
  s.InputDisplayString = DataTypesDisplayString(s.IncomingDataTypes);
  s.OutputDisplayString = DataTypesDisplayString(s.OutgoingDataTypes);
  if (r.mutates) s.DataConfig.Outgoing = DataConfig{true};
  if (r.incoming_mutates) s.DataConfig.Incoming = DataConfig{true};
  s.Config.NotVisible = r.not_visible;
  s.Config.Visibility = r.visibility;
  s.Config.AtMostOnce = r.at_most_once;
  s.NodeCategory = category;
  s.NodeSubcategories = r.subcategories;
  s.NodeType = r.type;
  s.PredefinedPaths = r.paths;
  s.ReleaseStatus = r.release;
  return s;
}

std::vector<NodeSpec> MakeAll(const char* category, const std::vector<Row>& rows) {
  std::vector<NodeSpec> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Make(category, r));
  return out;
}

const std::vector<Path> kSuccessFailure = {{"", "success"}, {"failure", "failure"}};

class Catalogue final : public Manager {
 public:
  Catalogue() {
    for (auto* part : {GetInputs, GetProcessors, GetOutputs}) {
      for (auto& s : part()) collection_.Specs.push_back(std::move(s));
    }
  }
  // Merges the built-in forms into the specs; the visible specs left without one come second.
  std::pair<Collection, std::vector<NodeSpec>> Configure() override {
    std::map<NodeType, Component> components;
    for (auto* table :
         {forms::GetInputConfigs, forms::GetProcessorConfigs, forms::GetOutputConfigs}) {
      for (auto& [type, form] : table()) components[type] = std::move(form);
    }
    std::vector<NodeSpec> without_form;
    for (auto& s : collection_.Specs) {
      if (auto it = components.find(s.NodeType); it != components.end()) {
        s.Config.Features = it->second;
      } else if (!s.Config.NotVisible) {
        without_form.push_back(s);
      }
    }
    return {collection_, std::move(without_form)};
  }
  Collection GetNodeSpecCollection() override { return collection_; }
  std::optional<NodeSpec> MustGetNodeSpecOfType(std::string_view type) override {
    for (const auto& s : collection_.Specs) {
      if (s.NodeType == type) return s;
    }
    return std::nullopt;
  }

 private:
  Collection collection_;
};

}  // namespace

std::string DataTypesDisplayString(const std::vector<DataType>& types) {
  if (types.empty()) return "";
  if (types.size() > 1) return "mixed";
  const std::string& n = types[0].Name;
  if (n == "cluster_sample") return "sample";
  if (n == "cluster_pattern") return "pattern";
  if (n == "cluster_pattern_and_sample") return "pattern & sample";
  return n;
}

std::vector<NodeSpec> GetInputs() {
  const Types log = T({"log"}), metric = T({"metric"}), health = T({"health"});
  const std::vector<std::string> std_{"standard"}, diag{"diagnostics"};
  return MakeAll("input",
                 {
                     {"file_input", std_, {}, log, "beta", ""},
                     {"kubernetes_input", std_, {}, log, "beta", ""},
                     {"demo_input", std_, {}, log, "beta", ""},
                     {"exec_input", std_, {}, log, "beta", ""},
                     {"tcp_input", std_, {}, log, "beta", ""},
                     {"udp_input", std_, {}, log, "beta", ""},
                     {"http_input", std_, {}, log, "beta", ""},
                     {"fluentd_input", std_, {}, log, "beta", ""},
                     {"splunk_hec_input", std_, {}, log, "", "hidden"},
                     {"k8s_traffic_input", std_, {}, metric, "", "hidden"},
                     {"docker_input", std_, {}, log, "beta", ""},
                     {"fq_agent_stats_input", diag, {}, metric, "beta", "advanced", true},
                     {"fq_system_stats_input", diag, {}, metric, "beta", "advanced", true},
                     {"fq_container_stats_input", diag, {}, metric, "beta", "advanced", true},
                     {"fq_pipeline_io_stats_input", diag, {}, metric, "beta", "advanced", true},
                     {"fq_k8s_metrics_input", diag, {}, metric, "beta", "hidden", true},
                     {"fq_component_health_input", diag, {}, health, "beta", "advanced", true},
                     {"fq_node_health_input", diag, {}, health, "beta", "advanced", true},
                     {"memory_input", {}, {}, log, "experimental", "hidden", false, true},
                 });
}

std::vector<NodeSpec> GetProcessors() {
  const Types log = T({"log"});
  // Built twice so the two sides never share storage.
  auto every = [] {
    return T({"signal", "archive", "fqac", "health", "diagnostic", "heartbeat", "metric",
              "otlp_log", "otlp_trace", "otlp_metric", "k8s_event", "k8s_traffic", "log",
              "cluster_pattern_and_sample"});
  };
  const Types buffered = T({"log", "metric", "cluster_pattern_and_sample"});
  using S = std::vector<std::string>;
  return MakeAll(
      "processor",
      {
          {"route",
           S{"filters"},
           log,
           log,
           "experimental",
           "basic",
           false,
           false,
           false,
           {{"unmatched", "success"}}},
          {"regex_filter", S{"filters", "optimizations"}, log, log, "released", ""},
          {"mask", S{"filters", "transformations"}, log, log, "released", "", false, false, true},
          {"top_k", S{"filters", "optimizations"}, log, log, "experimental", "basic"},
          {"log_level_detector", S{"enrichments"}, log, log, "beta", "advanced", false, false, true,
           kSuccessFailure},
          {"log_to_metric", S{"analytics", "optimizations"}, log, T({"metric"}), "released", ""},
          {"log_to_pattern", S{"analytics", "optimizations"}, log,
           T({"cluster_pattern_and_sample"}), "beta", ""},
          {"split_with_delimiter", S{"transformations"}, log, log, "beta", ""},
          {"base64_decode", S{"transformations"}, log, log, "released", "", false, false, true,
           kSuccessFailure},
          {"gzip_decompress", S{"transformations"}, log, log, "released", "", false, false, true,
           kSuccessFailure},
          {"enrich", S{"enrichments"}, log, log, "beta", "", false, false, true, kSuccessFailure},
          {"extract_json_field", S{"transformations"}, log, log, "beta", "advanced", false, false,
           true, kSuccessFailure},
          {"threshold", S{"analytics", "optimizations"}, T({"metric"}), T({"signal"}), "beta", ""},
          {"source_manipulate", S{"transformations"}, log, log, "experimental", "basic", false,
           false, true, kSuccessFailure},
          {"opentsdb_parse", S{"transformations"}, log, T({"metric"}), "experimental", "hidden",
           false, false, true, kSuccessFailure},
          {"ratio", S{"analytics", "optimizations"}, log, T({"metric"}), "experimental", "basic"},
          {"log_transform", {}, log, log, "experimental", "basic", false, false, true},
          {"output_transform",
           {},
           T({"custom", "log"}),
           T({"custom"}),
           "experimental",
           "basic",
           false,
           false,
           true},
          {"archive_buffered", {}, log, T({"archive"}), "beta", "", false, true},
          {"item_buffered", {}, buffered, buffered, "beta", "", false, true},
          {"incoming_stats_processor", {}, log, log, "beta", "", false, true},
          {"observer", {}, every(), every(), "beta", "", false, true},
      });
}

std::vector<NodeSpec> GetOutputs() {
  using S = std::vector<std::string>;
  const S streaming{"streaming"}, fq{"fern quill"}, archive{"archive"}, trigger{"trigger"};
  const Types wide = T({"cluster_pattern_and_sample", "fqac", "health", "log", "metric", "signal"});
  auto archive_row = [&](const char* type) {
    return Row{type, archive, T({"log"}), {}, "beta", "", false, false, false, {}, T({"archive"})};
  };
  std::vector<Row> rows = {
      {"elastic_output", streaming, wide, {}, "beta", "", false, false, false, {}, {}, true},
      {"datadog_output",
       streaming,
       T({"cluster_pattern_and_sample", "health", "heartbeat", "log", "metric", "signal"}),
       {},
       "beta",
       ""},
      {"splunk_output",
       streaming,
       T({"cluster_pattern_and_sample", "fqac", "health", "heartbeat", "log", "metric"}),
       {},
       "beta",
       ""},
      {"sumologic_output",
       streaming,
       T({"cluster_pattern_and_sample", "fqac", "health", "heartbeat", "log", "metric", "signal"}),
       {},
       "beta",
       ""},
      {"openmetrics_output", streaming, T({"metric", "heartbeat"}), {}, "beta", ""},
      {"tcp_output", streaming, wide, {}, "", "hidden"},
      {"http_output", streaming, wide, {}, "", "hidden"},
      {"fluentd_output", streaming, wide, {}, "experimental", "hidden"},
      {"fq_patterns_output", fq, T({"cluster_pattern_and_sample"}), {}, "beta", "", true},
      {"fq_archive_output", fq, T({"log"}), {}, "beta", "", true},
      {"fq_metrics_output", fq, T({"heartbeat", "metric"}), {}, "beta", "", true},
      {"fq_health_output",
       S{"diagnostics", "fern quill"},
       T({"health"}),
       {},
       "beta",
       "advanced",
       true},
      archive_row("s3_output"),
      archive_row("gcs_output"),
      archive_row("blob_output"),
      archive_row("localstorage_output"),
      archive_row("minio_output"),
      archive_row("digitalocean_spaces_output"),
      archive_row("ibm_object_storage_output"),
      archive_row("zenko_output"),
      {"slack_output", trigger, T({"signal"}), {}, "beta", ""},
      {"teams_output", trigger, T({"signal"}), {}, "beta", ""},
      {"webhook_output", trigger, T({"signal"}), {}, "beta", ""},
  };
  return MakeAll("output", rows);
}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Catalogue>(); }

}  // namespace fq::graph::nodespec
