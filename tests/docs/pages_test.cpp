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

#include "fq/config/v2/config.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/lookup.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"
#include "tools/docs/environment.h"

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

// Validation as the agent runs it on a graph document.
struct Loader {
  std::shared_ptr<graph::nodespec::Manager> catalogue = graph::nodespec::NewManager();
  std::shared_ptr<graph::NodeRegistry> registry = std::make_shared<graph::NodeRegistry>(catalogue);
  Result<void> registered = graph::Register(*registry);

  Result<void> Load(const std::string& text) const {
    auto cfg = config::v3::Unmarshal(text);
    if (!cfg) return std::unexpected(cfg.error());
    config::v3::ValidationError report;
    auto reg = registry;
    return config::v3::ValidateConfigV3(
        *cfg, report,
        {.catalogue = graph::NodeSpecLookupOf(catalogue),
         .runs_node_type = [reg](std::string_view type) { return reg->Contains(type); }});
  }
};

TEST(Pages, EveryNodeExampleLoadsAndAPageWithoutOneIsForATypeNoDocumentHolds) {
  Loader loader;
  ASSERT_TRUE(loader.registered) << loader.registered.error().message();
  auto [collection, without_form] = loader.catalogue->Configure();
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
