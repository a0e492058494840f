// The catalogue entries, forms and checks of the input node types.
#include <map>

#include "fq/config/v3/rules.h"
#include "fq/graph/inputs/forms.h"
#include "fq/graph/inputs/register.h"

namespace fq::graph::inputs {
namespace {

namespace rules = config::v3::rules;
using config::v3::FQSetting;
using config::v3::Node;
using config::v3::NodeCheck;
using config::v3::NodeOnly;
using config::v3::ValidationError;

struct InputFacts {
  nodespec::Listing listing;
  NodeCheck check;
};

template <const char* SourceType>
void IncludeExclude(const Node& n, ValidationError& r, const FQSetting&) {
  rules::ValidateIncludeExcludeFilters(n, SourceType, r);
}
constexpr char kK8s[] = "K8s";
constexpr char kK8sTraffic[] = "K8sTraffic";
constexpr char kDocker[] = "Docker";

const std::map<std::string, InputFacts, std::less<>>& Facts() {
  static const auto* facts = [] {
    const std::vector<std::string> log{"log"}, metric{"metric"}, health{"health"};
    const std::vector<std::string> std_{"standard"}, diag{"diagnostics"};
    auto standard = [&](std::vector<std::string> out, std::string release, std::string visibility) {
      return nodespec::Listing{.subcategories = std_,
                               .out = std::move(out),
                               .release = std::move(release),
                               .visibility = std::move(visibility)};
    };
    auto diagnostics = [&](std::vector<std::string> out, std::string visibility) {
      return nodespec::Listing{.subcategories = diag,
                               .out = std::move(out),
                               .release = "beta",
                               .visibility = std::move(visibility),
                               .at_most_once = true};
    };
    const NodeCheck listener = NodeOnly<rules::ValidateListenerNode>;
    const NodeCheck interval = NodeOnly<rules::ValidateReportInterval>;
    return new std::map<std::string, InputFacts, std::less<>>{
        {"file_input",
         {standard(log, "beta", ""),
          [](const Node& n, ValidationError& r, const FQSetting& s) {
            rules::ValidateInputFileNode(n, r, s);
          }}},
        {"kubernetes_input", {standard(log, "beta", ""), IncludeExclude<kK8s>}},
        {"demo_input", {standard(log, "beta", ""), NodeOnly<rules::ValidateInputDemoNode>}},
        {"exec_input", {standard(log, "beta", ""), NodeOnly<rules::ValidateInputExecNode>}},
        {"tcp_input", {standard(log, "beta", ""), listener}},
        {"udp_input", {standard(log, "beta", ""), listener}},
        {"http_input", {standard(log, "beta", ""), listener}},
        {"fluentd_input", {standard(log, "beta", ""), listener}},
        {"splunk_hec_input", {standard(log, "", "hidden"), listener}},
        {"k8s_traffic_input", {standard(metric, "", "hidden"), IncludeExclude<kK8sTraffic>}},
        {"docker_input", {standard(log, "beta", ""), IncludeExclude<kDocker>}},
        {"fq_agent_stats_input", {diagnostics(metric, "advanced"), interval}},
        {"fq_system_stats_input", {diagnostics(metric, "advanced"), interval}},
        {"fq_container_stats_input", {diagnostics(metric, "advanced"), interval}},
        {"fq_pipeline_io_stats_input", {diagnostics(metric, "advanced"), nullptr}},
        {"fq_k8s_metrics_input",
         {diagnostics(metric, "hidden"), NodeOnly<rules::ValidateInputFQK8sMetricsNode>}},
        {"fq_component_health_input", {diagnostics(health, "advanced"), nullptr}},
        {"fq_node_health_input", {diagnostics(health, "advanced"), nullptr}},
        {"memory_input",
         {{.out = log, .release = "experimental", .visibility = "hidden", .not_visible = true},
          nullptr}},
    };
  }();
  return *facts;
}

}  // namespace

std::vector<NodeType> Described(std::vector<NodeType> types) {
  const auto forms = nodespec::forms::InputForms();
  for (auto& t : types) {
    auto it = Facts().find(t.type);
    if (it == Facts().end()) continue;
    t.entry = nodespec::MakeSpec(CategoryOf(t.kind), t.type, it->second.listing);
    t.check = it->second.check;
    if (forms.contains(t.type)) {
      t.form = [type = t.type] { return nodespec::forms::InputForms()[type]; };
    }
  }
  return types;
}

}  // namespace fq::graph::inputs
