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
#include "fq/base/regex.h"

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

using Check = void (*)(const Node&, ValidationError&, const FQSetting&);

// A check that reads only the node.
template <void (*F)(const Node&, ValidationError&)>
void NodeOnly(const Node& n, ValidationError& r, const FQSetting&) {
  F(n, r);
}

// The check of each node type a document may name; a type without a check maps to nullptr.
// Types the catalogue knows but this table does not are the graph's own.
const std::unordered_map<std::string_view, Check>& Checks() {
  using namespace rules;  // NOLINT
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, Check>();
    auto set = [t](std::initializer_list<std::string_view> types, Check check) {
      for (auto type : types) (*t)[type] = check;
    };
    set({"file_input"}, [](const Node& n, ValidationError& r, const FQSetting& s) {
      ValidateInputFileNode(n, r, s);
    });
    set({"kubernetes_input"}, [](const Node& n, ValidationError& r, const FQSetting&) {
      ValidateIncludeExcludeFilters(n, "K8s", r);
    });
    set({"k8s_traffic_input"}, [](const Node& n, ValidationError& r, const FQSetting&) {
      ValidateIncludeExcludeFilters(n, "K8sTraffic", r);
    });
    set({"docker_input"}, [](const Node& n, ValidationError& r, const FQSetting&) {
      ValidateIncludeExcludeFilters(n, "Docker", r);
    });
    set({"demo_input"}, &NodeOnly<ValidateInputDemoNode>);
    set({"exec_input"}, &NodeOnly<ValidateInputExecNode>);
    set({"tcp_input", "udp_input", "http_input", "fluentd_input", "splunk_hec_input"},
        &NodeOnly<ValidateListenerNode>);
    set({"fq_agent_stats_input", "fq_system_stats_input", "fq_container_stats_input"},
        &NodeOnly<ValidateReportInterval>);
    set({"fq_k8s_metrics_input"}, &NodeOnly<ValidateInputFQK8sMetricsNode>);
    set({"fq_pipeline_io_stats_input", "fq_component_health_input", "fq_node_health_input",
         "memory_input"},
        nullptr);
    set({"route"}, &NodeOnly<ValidateRouteNode>);
    set({"regex_filter"}, &NodeOnly<ValidateRegexFilterProcessorNode>);
    set({"mask"}, &NodeOnly<ValidateMaskProcessorNode>);
    set({"top_k"}, &NodeOnly<ValidateTopKProcessorNode>);
    set({"log_level_detector"}, &NodeOnly<ValidateLogLevelDetectorNode>);
    set({"log_to_metric"}, &NodeOnly<ValidateLogToMetricNode>);
    set({"log_to_pattern"}, &NodeOnly<ValidateLogToPatternNode>);
    set({"split_with_delimiter"}, &NodeOnly<ValidateSplitWithDelimiterNode>);
    set({"enrich"}, &NodeOnly<ValidateEnrichmentNode>);
    set({"extract_json_field"}, &NodeOnly<ValidateExtractJSONFieldNode>);
    set({"threshold"}, &NodeOnly<ValidateThresholdNode>);
    set({"source_manipulate"}, &NodeOnly<ValidateSourceManipulatorNode>);
    set({"ratio"}, &NodeOnly<ValidateRatioNode>);
    set({"log_transform"}, &NodeOnly<ValidateLogTransformNode>);
    set({"output_transform"}, &NodeOnly<GeneralTransformationValidations>);
    set({"base64_decode", "gzip_decompress", "opentsdb_parse", "observer"}, nullptr);
    set({"elastic_output"}, &NodeOnly<ValidateElasticOutputNode>);
    set({"datadog_output", "splunk_output", "sumologic_output", "openmetrics_output", "http_output",
         "slack_output", "teams_output", "webhook_output"},
        &NodeOnly<ValidateRequiredOnly>);
    set({"tcp_output", "fluentd_output"}, &NodeOnly<ValidateTCPOrFluentdOutputNode>);
    set({"fq_patterns_output", "fq_archive_output", "fq_metrics_output", "fq_health_output"},
        nullptr);
    set({"s3_output", "gcs_output", "blob_output", "localstorage_output", "minio_output",
         "digitalocean_spaces_output", "ibm_object_storage_output", "zenko_output"},
        &NodeOnly<ValidateArchiveOutputNode>);
    return t;
  }();
  return *table;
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
    auto check = Checks().find(n.Type);
    if (check == Checks().end()) {
      r.AddNodeError(n.Name, "type", Sprintf(msg::kUnknownNodeType, n.Type));
    } else if (check->second != nullptr) {
      check->second(n, r, c.FQSettings);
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
  auto re = fq::Regex::Compile(pattern);
  if (re) return std::nullopt;
  return Sprintf(msg::kInvalidRegex, pattern, re.error());
}

std::shared_ptr<const fq::Regex> RequiredPattern(const Node& n, ValidationError& r) {
  if (n.Pattern.empty()) {
    r.AddNodeError(n.Name, "pattern", msg::kRequired);
    return nullptr;
  }
  auto re = fq::Regex::Compile(n.Pattern);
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
