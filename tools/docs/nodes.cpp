// The node pages: one per type of the node catalogue, made from its catalogue entry (data
// types, paths, category, how often it may occur) and its form (the settings), with the texts
// the catalogue does not hold (what a type without a form description does, known defaults,
// example values the loader needs beyond the form's placeholders) in the tables below.
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fq/codec/record.h"
#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/node_kinds.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/log_to_metric/processor.h"
#include "fq/graph/processors/log_to_pattern/runtime.h"
#include "fq/graph/register.h"
#include "fq/graph/registry.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"

namespace fq::docs {
namespace {

using graph::nodespec::Component;
using graph::nodespec::Feature;
using graph::nodespec::NodeSpec;

// What a node does, for the types whose form holds no description (or that have no form).
const std::map<std::string, std::string>& About() {
  static const std::map<std::string, std::string> about = {
      {"memory_input",
       "Feeds the graph with lines that another component of the agent hands it in memory, and "
       "confirms each line once every node downstream has processed it. Tools and tests use it; "
       "configuration editors do not offer it."},
      {"archive_buffered",
       "Collects log lines into archive files (one per path prefix), encoded and compressed, and "
       "hands a file on when it reaches its byte limit or its flush interval passes. The graph "
       "puts one in front of every archive output itself."},
      {"item_buffered",
       "Collects items on their way to an output and hands them on in batches, when the "
       "buffered size reaches its limit or its flush interval passes. The graph puts one in "
       "front of every output that takes logs, metrics, patterns or top-K records itself."},
      {"incoming_stats_processor",
       "Measures the bytes and lines that enter the pipeline per source, for the agent's "
       "incoming statistics, and drops empty items. The graph puts one behind every input "
       "itself."},
      {"elastic_output", "Sends items to an Elastic or OpenSearch cluster, into an index."},
      {"datadog_output", "Sends items to the Datadog intake: logs, metrics and events."},
      {"splunk_output", "Sends items to a Splunk HTTP event collector."},
      {"sumologic_output", "Sends items to a Sumo Logic HTTP source."},
      {"tcp_output", "Sends items to a TCP receiver over a pool of connections."},
      {"http_output", "Posts items to an HTTP endpoint."},
      {"fluentd_output", "Sends items to a receiver of the Fluentd forward protocol."},
      {"s3_output", "Archives log lines as files in an S3 bucket."},
      {"gcs_output", "Archives log lines as files in a Google Cloud Storage bucket."},
      {"blob_output", "Archives log lines as files in an Azure Blob Storage container."},
      {"localstorage_output", "Archives log lines as files in a local or mounted folder."},
      {"minio_output", "Archives log lines as files in a MinIO bucket."},
      {"digitalocean_spaces_output", "Archives log lines as files in a DigitalOcean Space."},
      {"ibm_object_storage_output",
       "Archives log lines as files in an IBM Cloud Object Storage "
       "bucket."},
      {"zenko_output", "Archives log lines as files in a Zenko bucket."},
      {"slack_output", "Posts the signals it receives as messages to a Slack webhook."},
      {"teams_output", "Posts the signals it receives as messages to a Microsoft Teams webhook."},
      {"webhook_output",
       "Posts the signals it receives to an HTTP endpoint, with a payload "
       "template of your own."},
  };
  return about;
}

// "90s", "5m", "3h": a duration as a document writes it.
std::string DurationText(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

// Defaults where the form's help text states none, or states one in words: "<type>.<key>"
// (the key as the settings table writes it), or "*.<key>" for every type that takes the key.
// An empty text: no default to show.
const std::map<std::string, std::string>& Defaults() {
  namespace l2p = graph::processors;
  namespace l2m = graph::processors::log_to_metric;
  static const std::map<std::string, std::string> defaults = {
      {"top_k.separator", ","},
      {"*.flush_interval", "the settings' `archive_flush_interval` (30m by default)"},
      {"*.max_byte_limit", "the settings' `archive_max_byte_limit` (16MiB by default)"},
      {"*.encoder", ""},
      {"log_to_pattern.num_of_clusters", std::to_string(l2p::kDefaultNumberOfClusters)},
      {"log_to_pattern.samples_per_cluster", std::to_string(l2p::kDefaultSamplesPerCluster)},
      {"log_to_pattern.reporting_frequency", DurationText(l2p::kDefaultReportingFrequency)},
      {"log_to_pattern.retire_period", DurationText(l2p::kDefaultRetention)},
      {"log_to_pattern.throttle_limit_per_sec",
       std::to_string(l2p::kDefaultThrottleLimitPerSecond)},
      {"log_to_metric.dimension_groups[].histogram_limit",
       std::to_string(l2m::kDefaultHistogramLimit)},
  };
  return defaults;
}

// The default a help text states: "Default is X", "default value is X", "X by default".
std::string StatedDefault(const std::string& help) {
  static const std::regex kStated(R"((?:[Dd]efault(?: [a-z]+)* is) (\S+))");
  static const std::regex kBy(R"((\S+) by default)");
  std::smatch m;
  if (!std::regex_search(help, m, kStated) && !std::regex_search(help, m, kBy)) return {};
  std::string v = m[1];
  while (!v.empty() && (v.back() == '.' || v.back() == ',' || v.back() == ';')) v.pop_back();
  return v;
}

// Example values the loader needs that the form's placeholders do not give, as YAML lines of
// the node (indented by the caller), replacing the generated lines of the same keys.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& ExampleValues() {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> values = {
      {"route",
       {{"paths",
         "paths:\n  - path: errors\n    condition: item._raw.contains(\"ERROR\")\n    "
         "exit_if_matched: true"}}},
      {"threshold", {{"filter", "filter: 'true'"}, {"condition", "condition: value > 100.0"}}},
      {"source_manipulate",
       {{"source_field_overrides",
         "source_field_overrides:\n  - field: file_path\n    expression: '\"/var/log/app.log\"'\n"
         "  - field: file_glob_path\n    expression: '\"/var/log/*.log\"'"}}},
      {"log_transform",
       {{"transformations",
         "transformations:\n  - field_path: env\n    operation: upsert\n    value: '\"prod\"'"}}},
      {"output_transform",
       {{"transformations",
         "transformations:\n  - field_path: _fq.host\n    operation: upsert\n    value: "
         "item.host"}}},
      {"tcp_output", {{"host", "host: receiver.example.com"}, {"port", "port: 9000"}}},
      {"fluentd_output", {{"host", "host: fluentd.example.com"}, {"port", "port: 24224"}}},
      {"http_output", {{"endpoint", "endpoint: https://collector.example.com/ingest"}}},
      {"localstorage_output", {{"mounted_path", "mounted_path: /var/lib/fernquill/archive"}}},
      {"mask", {{"pattern", "pattern: 'password:\\s*\\w+'"}}},
      {"elastic_output",
       {{"address", "address: ['https://elastic.example.com:9200']"}, {"index", "index: logs"}}},
      {"enrich",
       {{"field_mappings", "field_mappings:\n  - field_name: env\n    value: '\"prod\"'"}}},
      {"webhook_output", {{"payload", "payload: '{\"text\": \"{{.Title}}\"}'"}}},
  };
  return values;
}

// Keys the loader requires where the form does not mark them: "<type>.<key>" -> the text of
// the Required column.
const std::map<std::string, std::string>& LoaderRequires() {
  static const std::map<std::string, std::string> required = {
      {"top_k.pattern", "yes"},
      {"mask.pattern", "yes, or `predefined_pattern`"},
      {"mask.predefined_pattern", "yes, or `pattern`"},
      {"elastic_output.address", "yes, or `cloud_id`"},
      {"elastic_output.cloud_id", "yes, or `address`"},
      {"tcp_output.host", "yes"},
      {"tcp_output.port", "yes"},
      {"fluentd_output.host", "yes"},
      {"fluentd_output.port", "yes"},
      {"http_output.endpoint", "yes"},
      {"localstorage_output.mounted_path", "yes"},
  };
  return required;
}

// What a page adds after the description, for types whose form alone would mislead.
const std::map<std::string, std::string>& Notes() {
  static const std::map<std::string, std::string> notes = {
      {"route",
       "Each entry of `paths` is an output path of the node, named by its `path`: a link with "
       "that `path` takes the items whose condition holds, and `unmatched` takes the items that "
       "meet no condition."},
      {"output_transform",
       "A document gives the changes as a `transformations` list, as for `log_transform`; the "
       "form's fields are the keys of one entry."},
  };
  return notes;
}

// The keys a node of a graph document may hold, inline records' keys included.
void CollectKeys(const codec::RecordBase& r, std::set<std::string>& keys) {
  for (const auto& f : r.fields()) {
    if (f.inline_record) {
      CollectKeys(*f.inline_record(), keys);
    } else if (f.ReadIn(codec::Format::kYaml)) {
      keys.insert(f.yaml_key);
    }
  }
}

const std::set<std::string>& DocumentKeys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k;
    CollectKeys(config::v3::DescribeRecord(static_cast<const config::v3::Node*>(nullptr)), k);
    return k;
  }();
  return keys;
}

std::string RequiredText(const std::string& type, const std::string& key, const Feature& f) {
  if (auto it = LoaderRequires().find(type + "." + key); it != LoaderRequires().end()) {
    return it->second;
  }
  return f.Required ? "yes" : "";
}

std::string KindWord(const NodeSpec& s) { return s.NodeCategory; }

std::string TypesText(const std::vector<graph::nodespec::DataType>& types) {
  std::vector<std::string> names;
  for (const auto& t : types) names.push_back(t.Name);
  return names.empty() ? "nothing" : CodeList(names, ", ");
}

std::string UserType(const Feature& f) {
  const std::string& t = f.ValueType;
  if (t == "text" || t == "hidden") return "text";
  if (t == "bool") return "boolean";
  if (t == "int") return "integer";
  if (t == "double") return "number";
  if (t == "duration") return "duration";
  if (t == "regex") return "regular expression";
  if (t == "expression") return "expression";
  if (t == "password") return "text, secret";
  if (t == "option" || t == "anyOption") {
    return f.OptionList.empty() ? "text" : "text, one of the options";
  }
  if (t == "filePath") return "path";
  if (t == "[]text") return "list of text";
  if (t == "map[string]string") return "map of text";
  if (t == "payload") return "text, payload template";
  if (t.starts_with("[]")) return "list of records";
  return "record";
}

bool IsList(const Feature& f) { return f.ValueType.starts_with("[]") && !f.Features.empty(); }

std::string DefaultOf(const std::string& type, const std::string& key, const Feature& f) {
  if (!f.DefaultValue.IsNull()) {
    if (auto text = f.DefaultValue.AsText()) return std::string(*text);
  }
  const auto& d = Defaults();
  if (auto it = d.find(type + "." + key); it != d.end()) return it->second;
  const std::string last = key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
  if (auto it = d.find("*." + last); it != d.end()) return it->second;
  return StatedDefault(f.Description);
}

// A sentence ends with a full stop.
std::string Sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// A placeholder that shows a value, not a description of one ("absolute ca file path").
bool ShowsAValue(const std::string& placeholder) {
  if (placeholder.find(' ') == std::string::npos) return true;
  for (char c : placeholder) {
    if (!(std::islower(static_cast<unsigned char>(c)) || c == ' ')) return true;
  }
  return false;
}

void SettingRows(const std::string& type, const std::vector<Feature>& fields,
                 const std::string& prefix, std::string& out) {
  for (const auto& f : fields) {
    const std::string key = prefix + f.Name;
    std::string what = Sentence(f.Description);
    if (prefix.empty() && !DocumentKeys().contains(f.Name)) {
      what = "Not read from a document at this level. " + what;
    }
    if (!f.OptionList.empty()) what += " Options: " + CodeList(f.OptionList, ", ") + ".";
    std::string example = ShowsAValue(f.PlaceholderText) ? f.PlaceholderText : "";
    if (example.empty() && !f.PredefinedValues.IsNull()) {
      if (auto text = f.PredefinedValues.AsText()) example = std::string(*text);
    }
    const std::string def = DefaultOf(type, key, f);
    // A default written in words reads as it is, a value as code.
    const bool words = def.find(' ') != std::string::npos;
    out += "| " + Code(key) + " | " + UserType(f) + " | " + (words ? Cell(def) : Code(def)) +
           " | " + RequiredText(type, key, f) + " | " + Cell(what) +
           (example.empty() ? "" : " Example: " + Code(example) + ".") + " |\n";
    if (!f.Features.empty()) {
      SettingRows(type, f.Features, key + (IsList(f) ? "[]." : "."), out);
    }
  }
}

// The value of a required field in the example: its placeholder where it has one.
std::string ExampleLine(const Feature& f) {
  const std::string& t = f.ValueType;
  std::string v = f.PlaceholderText;
  if (t == "int" || t == "double") {
    const bool number = !v.empty() && v.find_first_not_of("0123456789.") == std::string::npos;
    return f.Name + ": " + (number ? v : "1");
  }
  if (t == "bool") return f.Name + ": true";
  if (t == "duration") return f.Name + ": " + (v.empty() ? "1m" : v);
  if (t == "[]text") return f.Name + ": [" + YamlText(v.empty() ? "example" : v) + "]";
  if (t == "password") return f.Name + ": " + YamlText("<" + f.Name + ">");
  if (t == "option" || t == "anyOption") {
    return f.Name + ": " + YamlText(f.OptionList.empty() ? "example" : f.OptionList.front());
  }
  return f.Name + ": " + YamlText(v.empty() ? "example" : v);
}

std::string Example(const NodeSpec& s) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The output transform's form fields are the keys of one entry of its list.
  if (s.Config.Features && s.NodeType != "output_transform") {
    for (const auto& f : s.Config.Features->Features) {
      if (RequiredText(s.NodeType, f.Name, f) == "yes" && DocumentKeys().contains(f.Name)) {
        lines.emplace_back(f.Name, ExampleLine(f));
      }
    }
  }
  if (auto it = ExampleValues().find(s.NodeType); it != ExampleValues().end()) {
    for (const auto& [key, text] : it->second) {
      bool replaced = false;
      for (auto& [k, line] : lines) {
        if (k == key) line = text, replaced = true;
      }
      if (!replaced) lines.emplace_back(key, text);
    }
  }
  std::string out =
      "version: v3\nnodes:\n  - name: my_" + s.NodeType + "\n    type: " + s.NodeType + "\n";
  for (const auto& [key, text] : lines) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out += "    " + text.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return out;
}

std::string Title(const NodeSpec& s) {
  if (s.Config.Features && !s.Config.Features->DisplayName.empty()) {
    return s.Config.Features->DisplayName;
  }
  return s.NodeType;
}

std::string AboutOf(const NodeSpec& s) {
  if (auto it = About().find(s.NodeType); it != About().end()) return it->second;
  if (s.Config.Features) return s.Config.Features->Description;
  return {};
}

std::string PathsText(const NodeSpec& s) {
  const auto& paths =
      s.PredefinedPaths.empty() ? graph::nodespec::DefaultPaths() : s.PredefinedPaths;
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += "; ";
    out += p.Name.empty() ? std::string("the default path") : Code(p.Name);
    out += " (" + p.Condition + ")";
  }
  return out;
}

std::string NodePage(const NodeSpec& s, bool runs) {
  const std::string about = AboutOf(s);
  std::string out = GeneratedBanner("the node catalogue and forms");
  out += "# " + Title(s) + " (`" + s.NodeType + "`)\n\n";
  out += about + "\n\n";
  if (auto it = Notes().find(s.NodeType); it != Notes().end()) out += it->second + "\n\n";
  out += "| | |\n|---|---|\n";
  std::string kind = KindWord(s);
  if (!s.NodeSubcategories.empty()) kind += " (" + CodeList(s.NodeSubcategories, ", ") + ")";
  out += "| Kind | " + kind + " |\n";
  if (s.NodeCategory != "input") {
    out += "| Takes | " + TypesText(s.IncomingDataTypes) + " |\n";
    if (s.InternalIncomingDataTypes && *s.InternalIncomingDataTypes != s.IncomingDataTypes) {
      out += "| Receives, after the graph's own nodes | " +
             TypesText(*s.InternalIncomingDataTypes) + " |\n";
    }
  }
  if (s.NodeCategory != "output") {
    out += "| Emits | " + TypesText(s.OutgoingDataTypes) + " |\n";
    out += "| Output paths | " + PathsText(s) + " |\n";
  }
  out += std::string("| In one document | ") +
         (s.Config.AtMostOnce ? "at most once" : "any number") + " |\n";
  if (!s.ReleaseStatus.empty()) out += "| Release | " + s.ReleaseStatus + " |\n";
  if (s.Config.NotVisible || s.Config.Visibility == "hidden") {
    out += "| Configuration editors | not offered |\n";
  }
  out += "\n";

  out += "## Settings\n\n";
  out += "Besides `name` and `type`, which every node has";
  if (!s.Config.Features || s.Config.Features->Features.empty()) {
    out += ", a node of this type takes no settings.\n\n";
  } else {
    out += ":\n\n| Setting | Type | Default | Required | What it does |\n|---|---|---|---|---|\n";
    if (s.NodeType == "output_transform") {
      out += "| `transformations` | list of records |  |  | Changes, in order. |\n";
      SettingRows(s.NodeType, s.Config.Features->Features, "transformations[].", out);
    } else {
      SettingRows(s.NodeType, s.Config.Features->Features, "", out);
    }
    out +=
        "\nA key `a.b` is the key `b` inside `a`; `a[].b` is the key `b` of each entry of the "
        "list `a`.\n\n";
  }

  out += "## Example\n\n";
  if (graph::adaptor::EngineOnlyProcessorTypes().Has(s.NodeType)) {
    out +=
        "None: the graph adds nodes of this type itself, and a document that names the type "
        "is refused.\n";
  } else if (!runs) {
    out +=
        "None: this build of the agent does not run nodes of this type, and refuses a "
        "document that uses one.\n";
  } else {
    out += "The smallest document with a node of this type:\n\n```yaml\n" + Example(s) + "```\n";
  }
  out += "\nSee the [list of node types](index.md).\n";
  return out;
}

std::string IndexPage(const std::vector<NodeSpec>& specs) {
  std::string out = GeneratedBanner("the node catalogue and forms");
  out += "# Node types\n\n";
  out +=
      "A graph (v3) document lists `nodes`, each with a `name` and a `type`, and `links` "
      "between them. Inputs read data from outside and emit items, processors take items "
      "and emit others, outputs send what they take elsewhere. A link joins two nodes whose "
      "data types meet: what the first emits, the second takes.\n\n";
  for (const std::string kind : {"input", "processor", "output"}) {
    out +=
        "## " + std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + kind.substr(1) + "s\n\n";
    const bool input = kind == "input", output = kind == "output";
    out += std::string("| Type | Name | What it does |") + (input ? "" : " Takes |") +
           (output ? "" : " Emits |") + "\n|---|---|---|" +
           (input || output ? "---|" : "---|---|") + "\n";
    for (const auto& s : specs) {
      if (s.NodeCategory != kind) continue;
      std::string about = AboutOf(s);
      if (auto dot = about.find(". "); dot != std::string::npos) about = about.substr(0, dot + 1);
      out += "| [" + Code(s.NodeType) + "](" + s.NodeType + ".md) | " + Cell(Title(s)) + " | " +
             Cell(about) + " |" + (input ? "" : " " + TypesText(s.IncomingDataTypes) + " |") +
             (output ? "" : " " + TypesText(s.OutgoingDataTypes) + " |") + "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> NodePages() {
  auto catalogue = std::shared_ptr<graph::nodespec::Manager>(graph::nodespec::NewManager());
  auto [collection, without_form] = catalogue->Configure();
  graph::NodeRegistry registry(catalogue);
  // A registration that fails leaves the types registered before it, as the agent does.
  (void)graph::Register(registry);
  std::map<std::string, std::string> pages;
  for (const auto& s : collection.Specs) {
    pages["docs/nodes/" + s.NodeType + ".md"] = NodePage(s, registry.Contains(s.NodeType));
  }
  pages["docs/nodes/index.md"] = IndexPage(collection.Specs);
  return pages;
}

}  // namespace fq::docs
