#include "fq/config/v3/validation.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/messages.h"
#include "fq/config/v3/rules.h"
#include "fq/expr/manager.h"
#include "fq/runtime/logger.h"
#include "fq/text/regex.h"

namespace fq::config::v3 {
namespace {

std::mutex factory_mu;
NodeSpecLookupFactory& Factory() {
  static NodeSpecLookupFactory f;
  return f;
}

// Lists of texts, and maps of them by name at any depth; an empty list or map is null, as an
// absent one is.
void WriteJson(codec::JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

template <class V>
void WriteJson(codec::JsonWriter& w, const std::map<std::string, V>& m) {
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteJson(w, v);
  }
  w.EndObject();
}

// Names are joined with "##" by the graph engine, and with "." into link names.
void ValidateName(const Node& n, ValidationError& r,
                  const std::unordered_map<std::string, const Node*>& seen) {
  if (n.Name.empty()) {
    r.AddGraphError(Error(std::string(msg::kNodeNameRequired)));
    return;
  }
  if (seen.contains(n.Name)) {
    r.AddNodeError(n.Name, "name", msg::kDuplicateNodeName);
    return;
  }
  if (n.Name.find('.') != std::string::npos) {
    r.AddNodeError(n.Name, "name", msg::kNameWithDot);
  }
  if (n.Name.find("##") != std::string::npos) {
    r.AddNodeError(n.Name, "name", msg::kNameWithSeparator);
  }
}

// Runs the check of the node's type; false when the table does not know the type.
bool Dispatch(const Node& n, ValidationError& r, const FQSetting& settings) {
  using namespace rules;  // NOLINT
  const std::string& t = n.Type;
  if (t == "file_input") {
    ValidateInputFileNode(n, r, settings);
  } else if (t == "kubernetes_input") {
    ValidateIncludeExcludeFilters(n, "K8s", r);
  } else if (t == "demo_input") {
    ValidateInputDemoNode(n, r);
  } else if (t == "exec_input") {
    ValidateInputExecNode(n, r);
  } else if (t == "tcp_input" || t == "udp_input" || t == "http_input" || t == "fluentd_input" ||
             t == "splunk_hec_input") {
    ValidateListenerNode(n, r);
  } else if (t == "k8s_traffic_input") {
    ValidateIncludeExcludeFilters(n, "K8sTraffic", r);
  } else if (t == "docker_input") {
    ValidateIncludeExcludeFilters(n, "Docker", r);
  } else if (t == "fq_agent_stats_input" || t == "fq_system_stats_input" ||
             t == "fq_container_stats_input") {
    ValidateReportInterval(n, r);
  } else if (t == "fq_k8s_metrics_input") {
    ValidateInputFQK8sMetricsNode(n, r);
  } else if (t == "fq_pipeline_io_stats_input" || t == "fq_component_health_input" ||
             t == "fq_node_health_input" || t == "memory_input") {
  } else if (t == "route") {
    ValidateRouteNode(n, r);
  } else if (t == "regex_filter") {
    ValidateRegexFilterProcessorNode(n, r);
  } else if (t == "mask") {
    ValidateMaskProcessorNode(n, r);
  } else if (t == "top_k") {
    ValidateTopKProcessorNode(n, r);
  } else if (t == "log_level_detector") {
    ValidateLogLevelDetectorNode(n, r);
  } else if (t == "log_to_metric") {
    ValidateLogToMetricNode(n, r);
  } else if (t == "log_to_pattern") {
    ValidateLogToPatternNode(n, r);
  } else if (t == "split_with_delimiter") {
    ValidateSplitWithDelimiterNode(n, r);
  } else if (t == "enrich") {
    ValidateEnrichmentNode(n, r);
  } else if (t == "extract_json_field") {
    ValidateExtractJSONFieldNode(n, r);
  } else if (t == "threshold") {
    ValidateThresholdNode(n, r);
  } else if (t == "source_manipulate") {
    ValidateSourceManipulatorNode(n, r);
  } else if (t == "ratio") {
    ValidateRatioNode(n, r);
  } else if (t == "log_transform") {
    ValidateLogTransformNode(n, r);
  } else if (t == "output_transform") {
    GeneralTransformationValidations(n, r);
  } else if (t == "base64_decode" || t == "gzip_decompress" || t == "opentsdb_parse" ||
             t == "observer") {
  } else if (t == "elastic_output") {
    ValidateElasticOutputNode(n, r);
  } else if (t == "datadog_output" || t == "splunk_output" || t == "sumologic_output" ||
             t == "openmetrics_output" || t == "http_output" || t == "slack_output" ||
             t == "teams_output" || t == "webhook_output") {
    ValidateRequiredOnly(n, r);
  } else if (t == "tcp_output" || t == "fluentd_output") {
    ValidateTCPOrFluentdOutputNode(n, r);
  } else if (t == "fq_patterns_output" || t == "fq_archive_output" || t == "fq_metrics_output" ||
             t == "fq_health_output") {
  } else if (t == "s3_output" || t == "gcs_output" || t == "blob_output" ||
             t == "localstorage_output" || t == "minio_output" ||
             t == "digitalocean_spaces_output" || t == "ibm_object_storage_output" ||
             t == "zenko_output") {
    ValidateArchiveOutputNode(n, r);
  } else {
    return false;
  }
  return true;
}

void ValidateNodes(const Config& c, ValidationError& r, const NodeSpecLookup& catalogue,
                   std::unordered_map<std::string, const Node*>& by_name) {
  std::set<std::string> at_most_once_seen;
  for (const auto& n : c.Nodes) {
    ValidateName(n, r, by_name);
    by_name[n.Name] = &n;
    auto spec = catalogue.Lookup(n.Type);
    if (!spec) {
      r.AddGraphError(Errorf(msg::kNoNodeSpec, n.Type));
      continue;
    }
    if (spec->AtMostOnce) {
      if (!at_most_once_seen.insert(n.Type).second) {
        r.AddGraphError(Errorf(msg::kDefinedMoreThanOnce, n.Type));
        continue;
      }
    }
    if (!Dispatch(n, r, c.FQSettings)) {
      r.AddNodeError(n.Name, "type", Sprintf(msg::kUnknownNodeType, n.Type));
    }
  }
}

void ValidateLinks(const Config& c, ValidationError& r,
                   const std::unordered_map<std::string, const Node*>& by_name) {
  std::set<std::string> seen;
  for (const auto& l : c.Links) {
    if (!by_name.contains(l.From)) {
      r.AddLinkError(l.From, l.To, Sprintf(msg::kFromNotDefined, l.From));
    }
    if (!by_name.contains(l.To)) {
      r.AddLinkError(l.From, l.To, Sprintf(msg::kToNotDefined, l.To));
    }
    if (l.From == l.To) r.AddLinkError(l.From, l.To, msg::kLoop);
    if (!seen.insert(l.Name()).second) {
      r.AddLinkError(l.From, l.To, Sprintf(msg::kDuplicateLink, l.From, l.To, l.Path));
    }
  }
}

}  // namespace

void SetNodeSpecLookupFactory(NodeSpecLookupFactory factory) {
  std::lock_guard lock(factory_mu);
  Factory() = std::move(factory);
}

void ValidationError::AddGraphError(const fq::Error& err) {
  graph_.push_back(err.message());
  errors_.Append(err);
}

void ValidationError::AddNodeError(std::string_view node, std::string_view field,
                                   const fq::Error& err) {
  AddNodeError(node, field, err.message());
}

void ValidationError::AddNodeError(std::string_view node, std::string_view field,
                                   std::string_view message) {
  std::string name(node);
  std::string key(field);
  nodes_[name].push_back(Sprintf("%s %s", key, message));
  errors_.Append(Errorf(msg::kNodeError, name, key, message));
  node_fields_[name][key].emplace_back(message);
}

void ValidationError::AddLinkError(std::string_view from, std::string_view to,
                                   std::string_view message) {
  errors_.Append(Errorf(msg::kLinkError, from, to, message));
  links_[std::string(from)][std::string(to)].emplace_back(message);
}

std::optional<fq::Error> ValidationError::ErrorOrNil() const {
  if (!HasErrors()) return std::nullopt;
  return fq::Error(Error()).WithDetail(std::make_shared<ValidationError>(*this));
}

std::string ValidationError::Error() const {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("graph");
  WriteJson(w, graph_);
  w.Key("nodes");
  WriteJson(w, nodes_);
  w.Key("node_fields");
  WriteJson(w, node_fields_);
  w.Key("links");
  WriteJson(w, links_);
  w.EndObject();
  w.Finish();
  return out;
}

Result<void> ValidateConfigV3(const Config& config, ValidationError& report) {
  NodeSpecLookupFactory factory;
  {
    std::lock_guard lock(factory_mu);
    factory = Factory();
  }
  std::unique_ptr<NodeSpecLookup> catalogue = factory ? factory() : nullptr;
  if (!catalogue) {
    return Error(std::string(msg::kNoCatalogue));
  }
  std::unordered_map<std::string, const Node*> by_name;
  by_name.reserve(config.Nodes.size());
  ValidateNodes(config, report, *catalogue, by_name);
  ValidateLinks(config, report, by_name);
  if (auto e = report.ErrorOrNil()) return *e;
  return Ok();
}

Result<void> Config::Validate() {
  ValidationError report;
  return ValidateConfigV3(*this, report);
}

namespace rules {

std::optional<std::string> RegexError(std::string_view pattern) {
  auto re = text::Regex::Compile(pattern);
  if (re) return std::nullopt;
  return Sprintf(msg::kInvalidRegex, pattern, re.error());
}

std::shared_ptr<const text::Regex> RequiredPattern(const Node& n, ValidationError& r) {
  if (n.Pattern.empty()) {
    r.AddNodeError(n.Name, "pattern", msg::kRequired);
    return nullptr;
  }
  auto re = text::Regex::Compile(n.Pattern);
  if (!re) {
    r.AddNodeError(n.Name, "pattern", Sprintf(msg::kInvalidRegex, n.Pattern, re.error()));
    return nullptr;
  }
  return std::move(*re);
}

std::optional<fq::Error> ExpressionError(std::string_view expression) {
  auto m = expr::NewManager(kManagerName, expression);
  if (m) return std::nullopt;
  return m.error();
}

}  // namespace rules
}  // namespace fq::config::v3
