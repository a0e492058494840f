/*
 * Builds source definitions from input node configuration and rewrites source selection rules into
 * other key names. GetSourceDef hands a node to the function kept in its type's record, while
 * GetFQPortInputSourceDef fills the definition of a listener field by field. The two rule
 * converters share ConvertRules and differ in their key table and in whether label keys are
 * accepted. The lookup tables are built on first use and stay constant afterwards.
 */
#include "fq/graph/adaptor/source_def.h"

#include <string_view>
#include <utility>

#include "fq/base/format.h"
#include "fq/graph/register.h"
#include "fq/runtime/host.h"

namespace fq::graph::adaptor {
namespace {

// Both views refer to string literals in the table below, so they stay valid for the whole run.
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

// The comparator std::less<> lets ConvertRules look up a string_view key without building a
// std::string.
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

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into `text`, which must outlive them.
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

// Each rule yields at most one output rule, and its kept conditions stay together in their
// original order.
std::vector<std::string> ConvertRules(const std::vector<std::string>& rules, const KeyTable& keys,
                                      bool labels) {
  if (rules.empty()) return rules;
  constexpr std::string_view kLabelPrefix = "k8s_labels.";
  std::vector<std::string> out;
  for (const auto& rule : rules) {
    std::string converted;
    for (auto part : SplitAll(rule, ',')) {
      auto kv = SplitAll(part, '=');
      // Exactly one '=' is required: "k8s_pod_name=a=b" splits into three pieces and is dropped,
      // while "k8s_pod_name=" splits into two and becomes "pod=".
      if (kv.size() != 2) continue;
      std::string condition;
      // Label names are open-ended, so they are matched by prefix rather than through the table.
      // Docker rules pass false and have no such key in their table, so a label part is dropped
      // there.
      if (labels && kv[0].starts_with(kLabelPrefix)) {
        condition = Sprintf("labels.%s=%s", kv[0].substr(kLabelPrefix.size()), kv[1]);
      } else if (auto it = keys.find(kv[0]); it != keys.end()) {
        condition = Sprintf("%s=%s", it->second, kv[1]);
      } else {
        continue;
      }
      // The comma depends on what was kept, not on the position in the rule:
      // "foo=1,k8s_pod_name=a" becomes "pod=a" with no leading comma.
      if (!converted.empty()) converted += ',';
      converted += condition;
    }
    if (!converted.empty()) out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace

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

// Call this after LinePattern is filled, since an empty pattern is the trigger. It overrides an
// AutoDetectLinePattern that the node set to false.
void ApplyOnboarding(const SourceDefRuntime& rt, model::SourceDef& def) {
  if (rt.onboarding && def.LinePattern.empty()) {
    def.AutoDetectLinePattern = true;
    def.EnableStackTrace = true;
  }
}

// A zero or negative interval leaves the value already in `def` untouched.
void SetStatInterval(const config::v3::Node& node, model::SourceDef& def) {
  if (node.Input.InputStats.ReportInterval > Duration::zero()) {
    def.StatCollectionInterval = node.Input.InputStats.ReportInterval;
  }
}

model::SourceDef HostSourceDef(const SourceDefRuntime& runtime) {
  model::SourceDef def;
  def.Tag = runtime.tag;
  def.Host = runtime::Hostname();
  return def;
}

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
  // Only Protocol turns into "https"; Type stays "http". For tcp_input and udp_input the protocol
  // text is unchanged and the settings travel in def.TLS alone.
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
  auto type = BuiltInNodeTypes().Find(node.Type);
  // The record's source_def is tested as well because calling an empty std::function throws.
  if (!type || (*type)->kind != Kind::kInput || !(*type)->source_def) {
    return Errorf("given node type %s is not an input type", node.Type);
  }
  return (*type)->source_def(runtime, memory_inputs, node);
}

}  // namespace fq::graph::adaptor
