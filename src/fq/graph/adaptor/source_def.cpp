#include "fq/graph/adaptor/source_def.h"

#include <string_view>
#include <utility>

#include "fq/base/format.h"
#include "fq/graph/adaptor/node_kinds.h"
#include "fq/runtime/host.h"

namespace fq::graph::adaptor {
namespace {

struct PortInputDef {
  std::string_view protocol;
  std::string_view source_type;
};

const std::map<std::string, PortInputDef, std::less<>>& PortInputs() {
  static const std::map<std::string, PortInputDef, std::less<>> table{
      {"tcp_input", {"tcp", "tcp"}},
      {"udp_input", {"udp", "udp"}},
      {"http_input", {"http", "http"}}};
  return table;
}

using KeyTable = std::map<std::string, std::string, std::less<>>;

const KeyTable& K8sKeys() {
  static const KeyTable table{{"k8s_namespace", "namespace"},
                              {"k8s_pod_name", "pod"},
                              {"k8s_container_name", "container-name"},
                              {"k8s_container_image", "container-image"},
                              {"k8s_controller_kind", "kind"}};
  return table;
}

const KeyTable& DockerKeys() {
  static const KeyTable table{{"docker_image_name", "image"}, {"docker_container_name", "name"}};
  return table;
}

std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> ConvertRules(const std::vector<std::string>& rules, const KeyTable& keys,
                                      bool labels) {
  if (rules.empty()) return rules;
  constexpr std::string_view kLabelPrefix = "k8s_labels.";
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    std::string converted;
    for (auto part : SplitAll(rule, ',')) {
      auto kv = SplitAll(part, '=');
      if (kv.size() != 2) continue;
      std::string condition;
      if (labels && kv[0].starts_with(kLabelPrefix)) {
        condition = Sprintf("labels.%s=%s", kv[0].substr(kLabelPrefix.size()), kv[1]);
      } else if (auto it = keys.find(kv[0]); it != keys.end()) {
        condition = Sprintf("%s=%s", it->second, kv[1]);
      } else {
        continue;
      }
      if (!converted.empty()) converted += ',';
      converted += condition;
    }
    if (!converted.empty()) out.push_back(std::move(converted));
  }
  return out;
}

std::optional<model::TLS> ConvertTLS(const std::optional<config::v3::TLS>& tls) {
  if (!tls) return std::nullopt;
  model::TLS out;
  out.DisableVerify = tls->IgnoreCertificateCheck;
  out.CAFile = tls->CAFile;
  out.CAPath = tls->CAPath;
  out.CRTFile = tls->CRTFile;
  out.KeyFile = tls->KeyFile;
  out.KeyPassword = tls->KeyPassword;
  out.ClientAuthType = tls->ClientAuthType;
  out.MinVersion = tls->MinVersion;
  out.MaxVersion = tls->MaxVersion;
  return out;
}

void ApplyOnboarding(const SourceDefRuntime& rt, model::SourceDef& def) {
  if (rt.onboarding && def.LinePattern.empty()) {
    def.AutoDetectLinePattern = true;
    def.EnableStackTrace = true;
  }
}

void SetStatInterval(const config::v3::Node& node, model::SourceDef& def) {
  if (node.Input.InputStats.ReportInterval > Duration::zero()) {
    def.StatCollectionInterval = node.Input.InputStats.ReportInterval;
  }
}

}  // namespace

std::vector<std::string> ConvertK8sSourceSelectionFilterToV2(
    const std::vector<std::string>& rules) {
  return ConvertRules(rules, K8sKeys(), true);
}

std::vector<std::string> ConvertDockerSourceSelectionFilterToV2(
    const std::vector<std::string>& rules) {
  return ConvertRules(rules, DockerKeys(), false);
}

Result<model::SourceDef> GetFQPortInputSourceDef(const SourceDefRuntime& runtime,
                                                 const config::v3::Node& node) {
  auto tls = ConvertTLS(node.TLS);
  auto it = PortInputs().find(node.Type);
  if (it == PortInputs().end()) {
    return Errorf("input port definition could not find for nodeType: %s", node.Type);
  }
  std::string protocol(it->second.protocol);
  if (protocol == "http" && node.TLS) protocol = "https";
  model::SourceDef def;
  def.Tag = runtime.tag;
  def.Type = std::string(it->second.source_type);
  def.Host = runtime::Hostname();
  def.Port = node.Port;
  def.Protocol = std::move(protocol);
  def.LinePattern = node.Input.LinePattern;
  def.AutoDetectLinePattern = node.Input.AutoDetectLinePattern;
  def.ReadTimeout = node.Input.InputPort.ReadTimeout;
  def.ReadSize = node.Input.InputPort.ReadSize;
  def.Listen = node.Input.InputPort.Listen;
  def.AddIngestionTime = node.Input.LogInputCommons.AddIngestionTime;
  def.SkipIngestionTimeOnFailure = node.Input.LogInputCommons.SkipIngestionTimeOnFailure;
  def.TLS = std::move(tls);
  ApplyOnboarding(runtime, def);
  return def;
}

Result<model::SourceDef> GetSourceDef(const SourceDefRuntime& runtime,
                                      const MemoryInputSources& memory_inputs,
                                      const config::v3::Node& node) {
  const std::string& type = node.Type;
  if (!InputNodeTypes().Has(type)) return Errorf("given node type %s is not an input type", type);
  if (PortInputs().contains(type)) return GetFQPortInputSourceDef(runtime, node);

  const auto& in = node.Input;
  model::SourceDef def;
  def.Tag = runtime.tag;
  if (type == "memory_input") {
    const MemoryInputSource* found = nullptr;
    for (const auto& m : memory_inputs) {
      if (m.name == node.Name) {
        found = &m;
        break;
      }
    }
    if (!found) return Errorf("failed to find memory input source for MemoryInput %q", node.Name);
    def.Host = node.Output.Host.empty() ? "FQ_TEST" : node.Output.Host;
    def.Type = "MemoryInput";
    def.InputChannel = found->input;
    def.InputAcknowledged = found->acknowledged;
    def.Attributes = {{"replaced_node_type", in.ReplacedNodeType}};
    return def;
  }

  def.Host = runtime::Hostname();
  bool onboarding_rule = false;
  if (type == "file_input") {
    def.Type = "File";
    def.Path = in.InputFile.Path;
    def.Files.Exclude = in.Exclude;
    def.LinePattern = in.LinePattern;
    def.DockerMode = in.InputFile.DockerMode;
    def.AutoDetectLinePattern = in.AutoDetectLinePattern;
    def.EnableStackTrace = in.EnableStackTrace;
    def.EnablePersistingCursor = in.EnablePersistingCursor;
    def.SeparateSource = in.InputFile.SeparateSource;
    def.AddIngestionTime = in.LogInputCommons.AddIngestionTime;
    def.SkipIngestionTimeOnFailure = in.LogInputCommons.SkipIngestionTimeOnFailure;
    def.Attributes = runtime.custom_attributes;
    onboarding_rule = true;
  } else if (type == "demo_input") {
    def.Type = "Demo";
    def.DemoName = node.Name;
    def.DemoSpeed = in.InputDemo.Speed;
    def.DemoErrorInterval = in.InputDemo.ErrorInterval;
    def.DemoErrorCount = in.InputDemo.ErrorCount;
    def.Attributes = runtime.custom_attributes;
    onboarding_rule = true;
  } else if (type == "exec_input") {
    def.Type = "Exec";
    def.ExecName = node.Name;
    def.ExecCommand = in.InputExec.Command;
    def.ExecScript = node.Script;
    def.ExecInterval = in.InputExec.RunInterval;
    def.Attributes = runtime.custom_attributes;
    onboarding_rule = true;
  } else if (type == "docker_input") {
    def.Type = "Docker";
    def.Containers.Include = ConvertDockerSourceSelectionFilterToV2(in.Include);
    def.Containers.Exclude = ConvertDockerSourceSelectionFilterToV2(in.Exclude);
    def.LinePattern = in.LinePattern;
    def.AutoDetectLinePattern = in.AutoDetectLinePattern;
    def.EnableStackTrace = in.EnableStackTrace;
  } else if (type == "fluentd_input") {
    def.Type = "fluentd";
    def.TLS = ConvertTLS(node.TLS);
    def.Port = node.Port;
    def.Protocol = "tcp";
    def.Schema = "FluentdForward";
    def.SharedKey = in.InputFluentD.SharedKey;
    def.ReadSize = in.InputPort.ReadSize;
    def.Listen = in.InputPort.Listen;
    def.ReadTimeout = in.InputPort.ReadTimeout;
    def.LinePattern = in.LinePattern;
    def.AutoDetectLinePattern = in.AutoDetectLinePattern;
    def.AddIngestionTime = in.LogInputCommons.AddIngestionTime;
    def.SkipIngestionTimeOnFailure = in.LogInputCommons.SkipIngestionTimeOnFailure;
    onboarding_rule = true;
  } else if (type == "kubernetes_input") {
    def.Type = "K8s";
    def.Pods.Include = ConvertK8sSourceSelectionFilterToV2(in.Include);
    def.Pods.Exclude = ConvertK8sSourceSelectionFilterToV2(in.Exclude);
    def.LinePattern = in.LinePattern;
    def.DockerMode = true;
    def.AutoDetectLinePattern = in.AutoDetectLinePattern;
    def.EnableStackTrace = in.EnableStackTrace;
    def.EnablePersistingCursor = in.EnablePersistingCursor;
    def.PreserveOriginalTimestamp = in.KubernetesPod.PreserveOriginalTimestamp;
    def.Attributes = runtime.custom_attributes;
    onboarding_rule = true;
  } else if (type == "splunk_hec_input") {
    def.Type = "SplunkHEC";
    def.TLS = ConvertTLS(node.TLS);
    def.Port = node.Port;
    def.Listen = in.InputPort.Listen;
    def.Protocol = node.TLS ? "https" : "http";
    def.ReadTimeout = in.InputPort.ReadTimeout;
    // The node-level "token" key: the shared secret a sender must present.
    def.SharedKey = node.Output.Token;
  } else if (type == "k8s_traffic_input") {
    def.Type = "K8sTraffic";
    def.Pods.Include = ConvertK8sSourceSelectionFilterToV2(in.Include);
    def.Pods.Exclude = ConvertK8sSourceSelectionFilterToV2(in.Exclude);
  } else if (type == "fq_agent_stats_input") {
    def.Type = "AgentStats";
    def.AgentStats = true;
    SetStatInterval(node, def);
  } else if (type == "fq_system_stats_input") {
    def.Type = "SystemStats";
    def.SystemStats = true;
    SetStatInterval(node, def);
  } else if (type == "fq_container_stats_input") {
    def.Type = "ContainerStats";
    def.ContainerStats = true;
    SetStatInterval(node, def);
  } else if (type == "fq_k8s_metrics_input") {
    def.Type = "K8sMetrics";
    def.K8sMetricsExclude = std::set<model::K8sMetricType>(in.Exclude.begin(), in.Exclude.end());
    SetStatInterval(node, def);
  } else if (type == "fq_node_health_input") {
    def.Type = "AgentNodeHealth";
    def.AgentNodesHealth = true;
  } else if (type == "fq_component_health_input") {
    def.Type = "AgentComponentsHealth";
    def.AgentComponentsHealth = true;
  } else if (type == "fq_pipeline_io_stats_input") {
    def.Type = "PipelineIOStats";
  }
  if (onboarding_rule) ApplyOnboarding(runtime, def);
  return def;
}

}  // namespace fq::graph::adaptor
