// The committed reference pages are the generator's output of now, every node type of the
// catalogue has its page, and every example document of the node pages loads as the agent loads
// a document (strict decoding, then validation against the node types this build runs).
#include "tools/docs/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "fq/archive/keys.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/codec/yaml.h"
#include "fq/config/v2/config.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/expr/manager.h"
#include "fq/graph/nodespec/lookup.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"
#include "tools/docs/environment.h"
#include "tools/docs/loader.h"
#include "tools/docs/node_texts.h"
#include "tools/docs/workflow_texts.h"

namespace fq::docs {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = FQ_SOURCE_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Pages, CommittedPagesAreWhatTheGeneratorMakes) {
  const auto pages = AllPages();
  for (const auto& [path, text] : pages) {
    const fs::path file = kRoot / path;
    if (!fs::exists(file)) {
      ADD_FAILURE() << path << " is missing: run scripts/docs";
      continue;
    }
    EXPECT_TRUE(ReadFile(file) == text)
        << path << " differs from what the generator makes now: run scripts/docs";
  }
  for (const auto& folder : GeneratedFolders()) {
    for (const auto& entry : fs::directory_iterator(kRoot / folder)) {
      const std::string rel = folder + "/" + entry.path().filename().string();
      EXPECT_TRUE(pages.contains(rel)) << rel << " is not generated any more: run scripts/docs";
    }
  }
}

TEST(Pages, EveryCatalogueTypeHasItsPageAndEveryFormLinkResolves) {
  auto catalogue = graph::nodespec::NewManager();
  auto [collection, without_form] = catalogue->Configure();
  ASSERT_FALSE(collection.Specs.empty());
  for (const auto& s : collection.Specs) {
    EXPECT_TRUE(fs::exists(kRoot / "docs/nodes" / (s.NodeType + ".md")))
        << s.NodeType << " has no docs/nodes/" << s.NodeType << ".md: run scripts/docs";
    if (s.Config.Features && !s.Config.Features->DocLink.empty()) {
      EXPECT_TRUE(fs::exists(kRoot / s.Config.Features->DocLink))
          << s.NodeType << " links to " << s.Config.Features->DocLink;
    }
  }
}

TEST(Pages, EveryNodeExampleLoadsAndAPageWithoutOneIsForATypeNoDocumentHolds) {
  Loader loader;
  ASSERT_TRUE(loader.registered()) << loader.registered().error().message();
  auto [collection, without_form] = loader.registry().Catalogue()->Configure();
  for (const auto& s : collection.Specs) {
    const fs::path page = kRoot / "docs/nodes" / (s.NodeType + ".md");
    if (!fs::exists(page)) continue;  // the test above names it
    const auto blocks = YamlBlocks(ReadFile(page));
    if (blocks.empty()) {
      EXPECT_FALSE(loader.Load("version: v3\nnodes:\n  - {name: n, type: " + s.NodeType + "}\n"))
          << s.NodeType << ": its page shows no example, yet a document may hold the type";
      continue;
    }
    for (const auto& yaml : blocks) {
      auto loaded = loader.Load(yaml);
      EXPECT_TRUE(loaded) << "the example of docs/nodes/" << s.NodeType
                          << ".md does not load: " << loaded.error().message() << "\n"
                          << yaml;
      EXPECT_THAT(yaml, ::testing::HasSubstr("type: " + s.NodeType + "\n"));
    }
  }
}

// A settings row of a node page: its key, Default, Required and help cells.
struct Row {
  std::string key;
  std::string def;
  std::string required;
  std::string help;
};

std::vector<Row> SettingRows(const std::string& page) {
  std::vector<Row> rows;
  static const std::regex row(
      R"(^\| `([^`]+)` \| [^|]* \| ((?:[^|\\]|\\.)*) \| ([^|]*) \| ((?:[^|\\]|\\.)*)\|)");
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    auto trim = [](std::string t) {
      while (!t.empty() && t.back() == ' ') t.pop_back();
      while (!t.empty() && t.front() == ' ') t.erase(0, 1);
      return t;
    };
    rows.push_back({m[1], trim(m[2]), trim(m[3]), trim(m[4])});
  }
  return rows;
}

// The example without the line of `key` (and what belongs to it); the dash of a list entry whose
// first key it is stays. Empty when no line holds the key.
std::string WithoutKey(const std::string& yaml, const std::string& key) {
  // The key's last part, at the indentation its path asks for.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::istringstream in(yaml);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Walk the lines with a stack of the keys they sit under.
  std::vector<std::pair<size_t, std::string>> stack;
  for (size_t i = 3; i < lines.size(); ++i) {  // after "version", "nodes" and "- name"
    const std::string& l = lines[i];
    size_t col = l.find_first_not_of(' ');
    if (col == std::string::npos) continue;
    const bool item = l.compare(col, 2, "- ") == 0;
    const size_t key_col = item ? col + 2 : col;
    while (!stack.empty() && stack.back().first >= (item ? col : key_col)) stack.pop_back();
    if (item) stack.push_back({col, "[]"});
    const size_t colon = l.find(':', key_col);
    if (colon == std::string::npos) continue;
    const std::string k = l.substr(key_col, colon - key_col);
    std::string path;
    for (const auto& [c, n] : stack) path += n == "[]" ? "[]" : (path.empty() ? "" : ".") + n;
    path += (path.empty() ? "" : ".") + k;
    stack.push_back({key_col, k});
    if (path != key || k == "type" || k == "name") continue;
    std::string out;
    for (size_t j = 0; j < lines.size(); ++j) {
      if (j == i) {
        if (item) out += l.substr(0, col) + "-\n";
        size_t end = j + 1;
        while (end < lines.size()) {
          size_t c = lines[end].find_first_not_of(' ');
          if (c == std::string::npos || c <= key_col) break;
          ++end;
        }
        j = end - 1;
        continue;
      }
      out += lines[j] + "\n";
    }
    return out;
  }
  return {};
}

// The node pages that show an example: the type, the page and its first example.
struct PageExample {
  std::string type;
  std::string page;
  std::string yaml;
};

std::vector<PageExample> PagesWithExamples(const Loader& loader) {
  std::vector<PageExample> out;
  auto [collection, without_form] = loader.registry().Catalogue()->Configure();
  for (const auto& s : collection.Specs) {
    std::string page = ReadFile(kRoot / "docs/nodes" / (s.NodeType + ".md"));
    const auto blocks = YamlBlocks(page);
    if (!blocks.empty()) out.push_back({s.NodeType, std::move(page), blocks.front()});
  }
  return out;
}

// "Required: yes" is what loading says: every page's example without a required key is refused,
// and a key another can stand in for ("yes, or `x`") is refused when the other is absent too.
TEST(Pages, EveryRequiredKeyIsRefusedWhenMissing) {
  Loader loader;
  int checked = 0;
  for (const auto& [type, page, example] : PagesWithExamples(loader)) {
    for (const auto& row : SettingRows(page)) {
      if (!row.required.starts_with("yes")) continue;
      SCOPED_TRACE(type + "." + row.key);
      std::string yaml = example;
      // The keys named as alternatives are left out too.
      static const std::regex alt("`([^`]+)`");
      for (std::sregex_iterator it(row.required.begin(), row.required.end(), alt), end; it != end;
           ++it) {
        if (auto w = WithoutKey(yaml, (*it)[1]); !w.empty()) yaml = w;
      }
      std::string without = WithoutKey(yaml, row.key);
      // A key another stands in for need not be in the example: without both it is refused.
      if (without.empty() && row.required != "yes") without = yaml;
      ASSERT_FALSE(without.empty()) << "a required key missing from the example:\n" << yaml;
      EXPECT_FALSE(loader.Load(without)) << "loads without it:\n" << without;
      ++checked;
    }
  }
  EXPECT_GT(checked, 40);
}

// A page's Default is the value the node gets: a node that leaves the key out runs with it (the
// registry's defaults, applied before the type's parse), and a node that writes it loads.
TEST(Pages, EveryDefaultIsTheValueTheNodeGets) {
  Loader loader;
  int checked = 0;
  for (const auto& [name, page, example] : PagesWithExamples(loader)) {
    auto type = loader.registry().Find(name);
    ASSERT_TRUE(type) << name;
    for (const auto& row : SettingRows(page)) {
      if (row.def.empty() || row.required == "yes") continue;
      SCOPED_TRACE(name + "." + row.key + " = " + row.def);
      const graph::KeyDefault* d = nullptr;
      for (const auto& k : (*type)->defaults) {
        if (k.key == row.key) d = &k;
      }
      if (row.def == "none" || row.def == "`false`") {
        EXPECT_TRUE(d == nullptr || d->value.empty()) << "the page hides the type's default";
      }
      if (d == nullptr) continue;
      if (d->value.empty()) {
        EXPECT_EQ(row.def, d->words);  // a default the type works out itself
        continue;
      }
      ASSERT_EQ(row.def, "`" + d->value + "`");
      // The node as its type's parse receives it, from the example with the sections the key
      // sits in (one entry for a list).
      std::string yaml = example;
      std::string section = row.key.substr(0, row.key.find('.'));
      if (section != row.key &&
          yaml.find("    " + section.substr(0, section.find("[]")) + ":") == std::string::npos) {
        const bool list = section.ends_with("[]");
        yaml += "    " + section.substr(0, section.find("[]")) + (list ? ": [{}]\n" : ": {}\n");
      }
      auto cfg = config::v3::Unmarshal(yaml);
      ASSERT_TRUE(cfg) << cfg.error().message();
      auto resolved = loader.Resolved(cfg->Nodes.front());
      ASSERT_TRUE(resolved) << resolved.error().message();
      auto doc = codec::DescriptorOf<config::v3::Node>().Encode(&*resolved, codec::Format::kYaml);
      ASSERT_TRUE(doc);
      const codec::Node* at = &*doc;
      for (size_t start = 0; at != nullptr;) {
        size_t dot = row.key.find('.', start);
        std::string part = row.key.substr(start, dot == std::string::npos ? dot : dot - start);
        const bool each = part.ends_with("[]");
        if (each) part.resize(part.size() - 2);
        at = at->Find(part);
        if (at != nullptr && each) at = at->items.empty() ? nullptr : &at->items.front();
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      auto want = codec::ParseYamlNode(d->value);
      ASSERT_TRUE(want);
      if (at == nullptr) {
        // A zero value is left out of the node's written form.
        EXPECT_TRUE(d->value == "0" || d->value == "false") << "the node gets no value";
      } else if (auto a = ParseDuration(at->text), w = ParseDuration(want->text);
                 a && w && at->IsScalar()) {
        EXPECT_EQ(*a, *w);
      } else {
        EXPECT_EQ(codec::EmitYaml(*at), codec::EmitYaml(*want));
      }
      // Written out, the default loads.
      if (row.key.find('.') == std::string::npos) {
        const std::string written = example + "    " + row.key + ": " + d->value + "\n";
        auto loaded = loader.Load(written);
        EXPECT_TRUE(loaded) << loaded.error().message() << "\n" << written;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 40);
}

// A help text that names a default ("Default is 0.0.0.0.") names the one the Default column
// gives: a word of what follows "is" stands in that cell.
TEST(Pages, EveryDefaultAHelpTextNamesIsTheDefaultColumns) {
  Loader loader;
  auto [collection, without_form] = loader.registry().Catalogue()->Configure();
  static const std::regex stated(R"([Dd]efault (?:value )?is (.*?)(?:\.? [A-Z]|\.?$))");
  int checked = 0;
  for (const auto& s : collection.Specs) {
    const fs::path path = kRoot / "docs/nodes" / (s.NodeType + ".md");
    if (!fs::exists(path)) continue;
    for (const auto& row : SettingRows(ReadFile(path))) {
      std::smatch m;
      if (!std::regex_search(row.help, m, stated)) continue;
      if (row.def.starts_with("the node's ")) continue;  // that key's own row says it
      SCOPED_TRACE(s.NodeType + "." + row.key + ": " + row.help);
      std::istringstream words(m[1].str());
      bool found = false;
      for (std::string w; words >> w;) found = found || row.def.find(w) != std::string::npos;
      EXPECT_TRUE(found) << "the Default column says " << row.def;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

// The archive outputs' help on the path prefix describes the folders the agent makes without one.
TEST(Pages, ThePathPrefixHelpShowsTheDefaultFolders) {
  const std::string page = ReadFile(kRoot / "docs/nodes/s3_output.md");
  std::string help;
  for (const auto& row : SettingRows(page)) {
    if (row.key == "path_prefix.order") help = row.help;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      help, m, std::regex(R"(default prefix is (\S+) \((\S+) in archiver and compactor mode\))")))
      << help;
  const WallTime at = WallTime(std::chrono::seconds(1798491600));  // 2026-12-28 21:00 UTC
  auto folders = [](std::string layout) {
    const std::pair<const char*, const char*> parts[] = {
        {"&lt;Year>", "2026"}, {"&lt;Month>", "12"}, {"&lt;Day>", "28"},
        {"&lt;Hour>", "21"},   {"&lt;Tag>", "shop"}, {"&lt;Host>", "web1"}};
    for (const auto& [name, value] : parts) {
      for (size_t at = layout.find(name); at != std::string::npos; at = layout.find(name)) {
        layout.replace(at, std::string_view(name).size(), value);
      }
    }
    return layout + "/";
  };
  EXPECT_EQ(folders(m[1]), archive::GetKeyPrefix("standalone", "", "shop", "web1", at));
  EXPECT_EQ(folders(m[2]), archive::GetKeyPrefix("archiver", "", "shop", "web1", at));
  EXPECT_EQ(folders(m[2]), archive::GetKeyPrefix("compactor", "", "shop", "web1", at));
}

// An example shows values a reader could use: no empty text, no key repeated as its own value.
TEST(Pages, NoExampleHoldsAPlaceholder) {
  auto [collection, without_form] = graph::nodespec::NewManager()->Configure();
  static const std::regex line(R"(^\s+-?\s*([a-z_]+): (.*)$)");
  for (const auto& s : collection.Specs) {
    for (const auto& yaml : YamlBlocks(ReadFile(kRoot / "docs/nodes" / (s.NodeType + ".md")))) {
      std::istringstream in(yaml);
      for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        const std::string value = m[2];
        EXPECT_TRUE(value != "''" && value != "\"\"" && value != "example" && value != m[1].str())
            << s.NodeType << ": " << l;
      }
    }
  }
}

// The workflow page's examples decode and validate as the agent loads a workflow document.
TEST(Pages, EveryWorkflowExampleLoads) {
  const auto blocks = YamlBlocks(ReadFile(kRoot / "docs/workflow.md"));
  ASSERT_FALSE(blocks.empty());
  for (const auto& yaml : blocks) {
    auto cfg = config::v2::Unmarshal(yaml);
    ASSERT_TRUE(cfg) << cfg.error().message() << "\n" << yaml;
    auto valid = cfg->Validate();
    EXPECT_TRUE(valid) << valid.error().message() << "\n" << yaml;
  }
}

// Every key of a graph document's settings has its entry, and the page's example loads.
TEST(Pages, EverySettingIsDocumentedAndTheSettingsExampleLoads) {
  for (const auto& key : UndocumentedSettings()) {
    ADD_FAILURE() << key << " has no entry in tools/docs/settings.cpp";
  }
  Loader loader;
  const auto blocks = YamlBlocks(ReadFile(kRoot / "docs/settings.md"));
  ASSERT_FALSE(blocks.empty());
  for (const auto& yaml : blocks) {
    auto loaded = loader.Load(yaml);
    EXPECT_TRUE(loaded) << loaded.error().message() << "\n" << yaml;
  }
}

// Every example of the expressions page gives the result the page shows, evaluated as the agent
// evaluates an expression over an item (or a threshold's value).
TEST(Pages, EveryExpressionExampleGivesItsResult) {
  ASSERT_GT(ExpressionExamples().size(), 10u);
  for (const auto& e : ExpressionExamples()) {
    SCOPED_TRACE(e.expression);
    auto data = codec::ParseJson(ExpressionItems().at(e.item));
    ASSERT_TRUE(data && data->AsMap()) << e.item;
    auto m = expr::NewManager("docs", e.expression);
    ASSERT_TRUE(m) << m.error().message();
    // Evaluated as the result's kind asks: a yes or no, a number or a text.
    const bool over_value = e.item == "value";
    const Value vars = over_value ? *data : Value(ValueMap{{"item", *data}});
    Result<std::string> got = std::string();
    if (e.result == "true" || e.result == "false") {
      auto b = (*m)->EvalToBool(vars);
      got = b ? Result<std::string>(*b ? "true" : "false") : std::unexpected(b.error());
    } else {
      got = (*m)->EvalToString(vars);
      if (!got) {
        auto n = (*m)->EvalToFloat64(vars);
        if (n) got = Sprintf("%v", *n);
      }
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, e.result);
  }
}

// Every example entry of the workflow pages loads, so that its required keys are those it cannot
// do without.
TEST(Pages, EveryWorkflowEntryExampleLoads) {
  for (const auto& section : WorkflowExampleSections()) {
    SCOPED_TRACE(section);
    const auto* e = ExampleOf(section);
    ASSERT_NE(e, nullptr);
    auto cfg = config::v2::Unmarshal(e->document);
    ASSERT_TRUE(cfg) << cfg.error().message() << "\n" << e->document;
    auto valid = cfg->Validate();
    EXPECT_TRUE(valid) << valid.error().message() << "\n" << e->document;
  }
}

// Every key of the workflow document has its entry: what it does, its default.
TEST(Pages, EveryWorkflowKeyIsDocumented) {
  for (const auto& key : UndocumentedWorkflowKeys()) {
    ADD_FAILURE() << key << " has no entry in tools/docs/workflow_texts.cpp";
  }
}

// The block of `text` fenced as ```yaml that follows `heading`.
std::string YamlAfter(const std::string& text, const std::string& heading) {
  const size_t at = text.find(heading);
  if (at == std::string::npos) return {};
  const auto blocks = YamlBlocks(text.substr(at));
  return blocks.empty() ? std::string() : blocks.front();
}

// The README's first configuration loads, and the refusal it shows for two slips in it is the
// one the agent gives, line for line.
TEST(Readme, TheFirstConfigurationLoadsAndItsRefusalIsTheAgents) {
  const std::string readme = ReadFile(kRoot / "README.md");
  const std::string first = YamlAfter(readme, "## A first configuration");
  ASSERT_FALSE(first.empty());
  Loader loader;
  auto loaded = loader.Load(first);
  EXPECT_TRUE(loaded) << loaded.error().message();
  // The slips: a misspelt type, the archive output's folder left out.
  std::string slipped =
      std::regex_replace(first, std::regex("type: file_input "), "type: file_inptu ");
  slipped = std::regex_replace(slipped, std::regex("    mounted_path: [^\n]*\n"), "");
  auto cfg = config::v3::Unmarshal(slipped);
  ASSERT_TRUE(cfg) << cfg.error().message();
  config::v3::ValidationError report;
  (void)config::v3::ValidateConfigV3(
      *cfg, report, {.catalogue = graph::NodeSpecLookupOf(), .runs_node_type = {}});
  std::vector<std::string> shown;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("      line ")) shown.push_back(line.substr(6));
  }
  EXPECT_EQ(report.Lines(), shown);
}

// Every example document loads on the build the README's examples table names for it, and the
// table names the release build exactly for those that use a type the lean build leaves out;
// every node page marks such types too.
TEST(Readme, EveryExampleLoadsOnTheBuildItsTableNames) {
  const std::string readme = ReadFile(kRoot / "README.md");
  static const std::regex row(R"(^\| `([a-z-]+\.yml)` \| .* \| (lean|release) \|$)");
  std::map<std::string, std::string> builds;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) builds[m[1]] = m[2];
  }
  ::setenv("FQ_QUICKSTART_PORT", "4555", 1);  // what scripts/quickstart sets for workflow.yml
  Loader loader;
  for (const auto& entry : fs::directory_iterator(kRoot / "examples")) {
    if (entry.path().extension() != ".yml") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(builds.contains(name)) << "the README's examples table has no row for it";
    const std::string text = ReadFile(entry.path());
    bool release = false;
    if (text.find("version: v3") != std::string::npos) {
      auto loaded = loader.Load(text);
      EXPECT_TRUE(loaded) << loaded.error().message();
      auto cfg = config::v3::Unmarshal(text);
      ASSERT_TRUE(cfg);
      for (const auto& n : cfg->Nodes) release = release || LeanLeavesOut().contains(n.Type);
    } else {
      auto cfg = config::v2::Unmarshal(text);
      ASSERT_TRUE(cfg) << cfg.error().message();
      auto valid = cfg->Validate();
      EXPECT_TRUE(valid) << valid.error().message();
    }
    EXPECT_EQ(builds[name], release ? "release" : "lean");
  }
  ::unsetenv("FQ_QUICKSTART_PORT");
  auto [collection, without_form] = loader.registry().Catalogue()->Configure();
  for (const auto& s : collection.Specs) {
    const std::string page = ReadFile(kRoot / "docs/nodes" / (s.NodeType + ".md"));
    EXPECT_EQ(page.find("| Build | the `release` build") != std::string::npos,
              LeanLeavesOut().contains(s.NodeType))
        << s.NodeType;
  }
}

TEST(Pages, EveryVariableOfTheSettingsTableIsDocumented) {
  for (const auto& name : UndocumentedTableVariables()) {
    ADD_FAILURE() << name << " has no entry in tools/docs/environment.cpp";
  }
}

// A variable the sources name (a quoted FQ_..., PROFILER_..., ... text) but the page does not is
// one a user cannot find.
TEST(Pages, EveryVariableTheSourcesNameIsDocumented) {
  const auto documented = DocumentedVariables();
  const std::set<std::string> known(documented.begin(), documented.end());
  // Quoted texts of that form that are no variable: the stand-in host of a memory input.
  const std::set<std::string> not_variables = {"FQ_TEST"};
  const std::regex name(R"re("((?:FQ|FERNQUILL|PROFILER|PEER_CACHE|STORE|LOGGEN)_[A-Z0-9_]+)")re");
  std::set<std::string> missing;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string text = ReadFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
      const std::string var = (*it)[1];
      if (!known.contains(var) && !not_variables.contains(var)) missing.insert(var);
    }
  }
  for (const auto& var : missing) {
    ADD_FAILURE() << var << " is read by the agent but not in tools/docs/environment.cpp";
  }
}

}  // namespace
}  // namespace fq::docs
