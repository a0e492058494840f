// The node pages: one per type of the node catalogue, made from its catalogue entry (data
// types, paths, category, how often it may occur), its form (the settings), its record in the
// node registry (the defaults it applies) and what loading documents shows: the smallest
// example that loads and the keys it cannot do without. The texts the records do not hold are
// in node_texts.cpp.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/codec/record.h"
#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/node_kinds.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"
#include "fq/graph/registry.h"
#include "tools/docs/loader.h"
#include "tools/docs/node_texts.h"
#include "tools/docs/pages.h"
#include "tools/docs/text.h"

namespace fq::docs {
namespace {

using graph::nodespec::Component;
using graph::nodespec::Feature;
using graph::nodespec::NodeSpec;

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

// A sentence ends with a full stop.
std::string Sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// A placeholder that shows a value, not a name or a description of one ("host", "absolute ca
// file path").
bool ShowsAValue(const std::string& placeholder, const std::string& key) {
  if (placeholder.empty()) return false;
  std::string words = key;
  std::replace(words.begin(), words.end(), '_', ' ');
  if (ascii::ToLower(placeholder) == key || ascii::ToLower(placeholder) == words) return false;
  if (placeholder.find(' ') == std::string::npos) return true;
  // Words are a description unless they hold a value's marks; a short text with a mark is a value.
  const auto spaces = std::count(placeholder.begin(), placeholder.end(), ' ');
  const bool marks = placeholder.find_first_of(":*=<{[\\") != std::string::npos;
  return marks || (spaces < 3 && placeholder.find_first_of("/(,") != std::string::npos);
}

// ---- the example and what it needs -------------------------------------------------------------

// One line of a node's body in an example, indented as under the node, with its key path
// ("paths[].condition").
struct BodyLine {
  std::string text;
  std::string path;
  size_t key_column = 0;
};

// The key paths of the body's lines, from their indentation: "- k: v" opens an entry of the list
// above it.
std::vector<BodyLine> KeyPaths(const std::vector<std::string>& lines) {
  struct Level {
    size_t column;
    std::string name;  // "[]" for a list entry
  };
  std::vector<Level> stack;
  std::vector<BodyLine> out;
  for (const auto& text : lines) {
    size_t col = text.find_first_not_of(' ');
    if (col == std::string::npos) continue;
    BodyLine line{text, "", col};
    const bool item = text.compare(col, 2, "- ") == 0 || text.substr(col) == "-";
    size_t key_col = item ? col + 2 : col;
    auto pop = [&](size_t c) {
      while (!stack.empty() && stack.back().column >= c) stack.pop_back();
    };
    pop(item ? col : key_col);
    if (item) stack.push_back({col, "[]"});
    const size_t colon = text.find(':', key_col);
    if (text.size() <= key_col || colon == std::string::npos) {
      out.push_back(std::move(line));  // an entry's dash alone: nothing to leave out
      continue;
    }
    std::string key = text.substr(key_col, colon - key_col);
    std::string path;
    for (const auto& l : stack) {
      if (l.name == "[]") {
        path += "[]";
      } else {
        path += (path.empty() ? "" : ".") + l.name;
      }
    }
    if (!path.empty()) path += ".";
    path += key;
    stack.push_back({key_col, key});
    line.path = path;
    line.key_column = key_col;
    out.push_back(std::move(line));
  }
  return out;
}

// The body without line `i` and what belongs to it; an entry's first key leaves the entry's dash.
std::vector<std::string> Without(const std::vector<BodyLine>& body, size_t i) {
  std::vector<std::string> out;
  for (size_t j = 0; j < body.size(); ++j) {
    if (j == i) {
      const std::string& t = body[j].text;
      const size_t col = t.find_first_not_of(' ');
      if (t.compare(col, 2, "- ") == 0 || t.substr(col) == "-")
        out.push_back(t.substr(0, col) + "-");
      size_t k = j + 1;
      while (k < body.size() && body[k].key_column > body[j].key_column) ++k;
      j = k - 1;
      continue;
    }
    out.push_back(body[j].text);
  }
  return out;
}

std::string Document(const std::string& type, const std::vector<std::string>& body) {
  std::string out = "version: v3\nnodes:\n  - name: my_" + type + "\n    type: " + type + "\n";
  for (const auto& l : body) out += "    " + l + "\n";
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The value of a required field in the example when the tables give none: its placeholder.
std::string ExampleLine(const Feature& f) {
  const std::string& t = f.ValueType;
  const std::string v = ShowsAValue(f.PlaceholderText, f.Name) ? f.PlaceholderText : "";
  if (t == "int" || t == "double") {
    const bool number = !v.empty() && v.find_first_not_of("0123456789.") == std::string::npos;
    return f.Name + ": " + (number ? v : "1");
  }
  if (t == "bool") return f.Name + ": true";
  if (t == "duration") return f.Name + ": " + (v.empty() ? "1m" : v);
  if (t == "password") return f.Name + ": " + YamlText("<" + f.Name + ">");
  if (t == "option" || t == "anyOption") {
    return f.Name + ": " + YamlText(f.OptionList.empty() ? v : f.OptionList.front());
  }
  if (t == "[]text") return f.Name + ": [" + YamlText(v) + "]";
  return f.Name + ": " + YamlText(v);
}

// A list entry left as a dash alone, its keys on the lines below, written as the entry's first
// line again ("-", "  k: v" -> "- k: v").
std::vector<std::string> Tidy(const std::vector<std::string>& body) {
  std::vector<std::string> out;
  for (size_t i = 0; i < body.size(); ++i) {
    const size_t col = body[i].find_first_not_of(' ');
    if (col != std::string::npos && body[i].substr(col) == "-" && i + 1 < body.size() &&
        body[i + 1].find_first_not_of(' ') == col + 2) {
      out.push_back(body[i] + " " + body[i + 1].substr(col + 2));
      ++i;
      continue;
    }
    out.push_back(body[i]);
  }
  return out;
}

struct Probed {
  std::vector<std::string> body;   // the smallest body that loads, or the candidates
  std::set<std::string> required;  // key paths the body cannot do without
  std::string failure;             // why the candidates do not load, when they do not
};

// The example of a type and the keys it needs, found by loading: the candidate keys (the form's
// required ones and those of the example values), then every line left out in turn: a key the
// document does not load without is required; a form's key it loads without is dropped, while
// the example values stay to show a node that does something.
Probed Probe(const Loader& loader, const NodeSpec& s) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The output transform's form fields are the keys of one entry of its list.
  if (s.Config.Features && s.NodeType != "output_transform") {
    for (const auto& f : s.Config.Features->Features) {
      // A key another can stand in for comes only from the example values.
      auto req = LoaderRequires().find(s.NodeType + "." + f.Name);
      const bool alternative = req != LoaderRequires().end() && req->second != "yes";
      const bool wanted = !alternative && (f.Required || req != LoaderRequires().end());
      if (wanted && DocumentKeys().contains(f.Name)) lines.emplace_back(f.Name, ExampleLine(f));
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
  Probed p;
  std::set<std::string> shown;  // the keys of the example values
  if (auto it = ExampleValues().find(s.NodeType); it != ExampleValues().end()) {
    for (const auto& [key, text] : it->second) shown.insert(key);
  }
  for (const auto& [key, text] : lines) {
    for (auto& l : Lines(text)) p.body.push_back(std::move(l));
  }
  if (auto r = loader.Load(Document(s.NodeType, p.body)); !r) {
    p.failure = r.error().message();
    std::fprintf(stderr, "the example of %s does not load: %s\n", s.NodeType.c_str(),
                 p.failure.c_str());
    return p;
  }
  for (size_t i = 0; i < KeyPaths(p.body).size();) {
    const auto body = KeyPaths(p.body);
    if (body[i].path.empty()) {
      ++i;
      continue;
    }
    auto without = Without(body, i);
    if (!loader.Load(Document(s.NodeType, without))) {
      p.required.insert(body[i].path);
    } else if (!shown.contains(body[i].path.substr(0, body[i].path.find_first_of(".[")))) {
      p.body = std::move(without);
      continue;  // the same index is the next line now
    }
    ++i;
  }
  p.body = Tidy(p.body);
  return p;
}

std::string RequiredText(const std::string& type, const std::string& key, const Probed& p) {
  if (auto it = LoaderRequires().find(type + "." + key); it != LoaderRequires().end()) {
    if (it->second != "yes") return it->second;
  }
  return p.required.contains(key) ? "yes" : "";
}

// ---- defaults
// ------------------------------------------------------------------------------------

// The Default cell: the type's default of the key, as a value or in words; false for a flag and
// none for anything else it leaves empty; nothing for a required key.
std::string DefaultCell(const graph::NodeType* type, const std::string& key, const Feature& f,
                        bool required) {
  if (type != nullptr) {
    for (const auto& d : type->defaults) {
      if (d.key != key) continue;
      return d.value.empty() ? Cell(d.words) : Code(d.value);
    }
  }
  if (required) return {};
  return f.ValueType == "bool" ? Code("false") : std::string("none");
}

void SettingRows(const graph::NodeType* type, const Probed& probed,
                 const std::vector<Feature>& fields, const std::string& prefix, std::string& out) {
  const std::string name = type != nullptr ? type->type : std::string();
  for (const auto& f : fields) {
    const std::string key = prefix + f.Name;
    std::string what = Sentence(f.Description);
    if (prefix.empty() && !DocumentKeys().contains(f.Name)) {
      what = "Not read from a document at this level. " + what;
    }
    if (!f.OptionList.empty()) what += " Options: " + CodeList(f.OptionList, ", ") + ".";
    std::string example = ShowsAValue(f.PlaceholderText, f.Name) ? f.PlaceholderText : "";
    if (example.empty() && !f.PredefinedValues.IsNull()) {
      if (auto text = f.PredefinedValues.AsText()) example = std::string(*text);
    }
    const std::string required = RequiredText(name, key, probed);
    out += "| " + Code(key) + " | " + UserType(f) + " | " +
           DefaultCell(type, key, f, required == "yes") + " | " + required + " | " + Cell(what) +
           (example.empty() ? "" : " Example: " + Code(example) + ".") + " |\n";
    if (!f.Features.empty()) {
      SettingRows(type, probed, f.Features, key + (IsList(f) ? "[]." : "."), out);
    }
  }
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

// A type the agent uses itself, which a user's document does not name.
bool Internal(const NodeSpec& s) {
  return graph::adaptor::EngineOnlyProcessorTypes().Has(s.NodeType) ||
         InternalTypes().contains(s.NodeType);
}

std::string NodePage(const NodeSpec& s, const graph::NodeType* type, const Probed& probed,
                     bool runs) {
  const std::string about = AboutOf(s);
  std::string out = GeneratedBanner("the node catalogue, the forms and the node records");
  out += "# " + Title(s) + " (`" + s.NodeType + "`)\n\n";
  out += about + "\n\n";
  if (Internal(s)) out += InternalNote(s.NodeType) + "\n\n";
  if (auto it = Notes().find(s.NodeType); it != Notes().end()) out += it->second + "\n\n";
  out += "| | |\n|---|---|\n";
  std::string kind = s.NodeCategory;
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
  if (!BuiltInLean(s)) out += "| Build | the `release` build (not in the `lean` one) |\n";
  out += "\n";
  out += Behaviour(s);

  out += "## Settings\n\n";
  out += "Besides `name` and `type`, which every node has";
  if (!s.Config.Features || s.Config.Features->Features.empty()) {
    out += ", a node of this type takes no settings.\n\n";
  } else {
    out += ":\n\n| Setting | Type | Default | Required | What it does |\n|---|---|---|---|---|\n";
    if (s.NodeType == "output_transform") {
      const bool needed = probed.required.contains("transformations");
      out += std::string("| `transformations` | list of records | ") +
             (needed ? " | yes" : "none | ") + " | Changes, in order. |\n";
      SettingRows(type, probed, s.Config.Features->Features, "transformations[].", out);
    } else {
      SettingRows(type, probed, s.Config.Features->Features, "", out);
    }
    out +=
        "\nA key `a.b` is the key `b` inside `a`; `a[].b` is the key `b` of each entry of the "
        "list `a`. A default applies where a node leaves the key out (or empty): the agent "
        "runs the node as if the default were written.\n\n";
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
    out +=
        "A document with a node of this type: the keys it cannot do without, and values that "
        "show what it does.\n\n";
    out += "```yaml\n" + Document(s.NodeType, probed.body) + "```\n";
  }
  out += "\nSee the [list of node types](index.md).\n";
  return out;
}

std::string IndexRow(const NodeSpec& s, const std::string& kind) {
  const bool input = kind == "input", output = kind == "output";
  std::string about = AboutOf(s);
  if (auto dot = about.find(". "); dot != std::string::npos) about = about.substr(0, dot + 1);
  const std::string release = BuiltInLean(s) ? "" : " *(release)*";
  return "| [" + Code(s.NodeType) + "](" + s.NodeType + ".md) | " + Cell(Title(s)) + release +
         " | " + Cell(about) + " |" + (input ? "" : " " + TypesText(s.IncomingDataTypes) + " |") +
         (output ? "" : " " + TypesText(s.OutgoingDataTypes) + " |") + "\n";
}

std::string IndexPage(const std::vector<NodeSpec>& specs) {
  std::string out = GeneratedBanner("the node catalogue, the forms and the node records");
  out += "# Node types\n\n";
  out += IndexIntroduction();
  for (const std::string kind : {"input", "processor", "output"}) {
    out +=
        "## " + std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + kind.substr(1) + "s\n\n";
    const bool input = kind == "input", output = kind == "output";
    out += std::string("| Type | Name | What it does |") + (input ? "" : " Takes |") +
           (output ? "" : " Emits |") + "\n|---|---|---|" +
           (input || output ? "---|" : "---|---|") + "\n";
    for (const auto& s : specs) {
      if (s.NodeCategory == kind && !Internal(s)) out += IndexRow(s, kind);
    }
    out += "\n";
  }
  out +=
      "## Types the agent uses itself\n\n"
      "The catalogue lists these types too, but a document does not name them: the graph adds "
      "the buffers and the statistics node itself (a document that names one is refused), and "
      "the memory input and the observer serve the agent's tools and tests.\n\n"
      "| Type | Name | What it does |\n|---|---|---|\n";
  for (const auto& s : specs) {
    if (!Internal(s)) continue;
    std::string about = AboutOf(s);
    if (auto dot = about.find(". "); dot != std::string::npos) about = about.substr(0, dot + 1);
    out += "| [" + Code(s.NodeType) + "](" + s.NodeType + ".md) | " + Cell(Title(s)) + " | " +
           Cell(about) + " |\n";
  }
  out += "\n";
  return out;
}

}  // namespace

std::map<std::string, std::string> NodePages() {
  Loader loader;
  auto catalogue = loader.registry().Catalogue();
  auto [collection, without_form] = catalogue->Configure();
  std::map<std::string, std::string> pages;
  for (const auto& s : collection.Specs) {
    auto type = loader.registry().Find(s.NodeType);
    const graph::NodeType* record = type ? type->get() : nullptr;
    const bool runs = record != nullptr && record->built;
    Probed probed;
    if (runs && !graph::adaptor::EngineOnlyProcessorTypes().Has(s.NodeType)) {
      probed = Probe(loader, s);
    }
    pages["docs/nodes/" + s.NodeType + ".md"] = NodePage(s, record, probed, runs);
  }
  pages["docs/nodes/index.md"] = IndexPage(collection.Specs);
  return pages;
}

}  // namespace fq::docs
