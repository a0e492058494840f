// The generated reference pages: one page per node type of the catalogue with the index of
// them all, the environment variables and the workflow document. Each page is made from the
// records the agent itself uses (the node catalogue and forms, the settings table, the
// configuration records), so a page changes whenever they do.
//
//   for (const auto& [path, text] : docs::AllPages()) Write(root / path, text);
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fq::docs {

// Repository-relative path -> page text, for every generated page.
std::map<std::string, std::string> AllPages();

// "docs/nodes/<type>.md" and "docs/nodes/README.md".
std::map<std::string, std::string> NodePages();
std::string EnvironmentPage();
std::string WorkflowPage();
// One example of the expressions page: which sample item it is evaluated over, the expression
// (a first line "% gotemplate" makes it a template), what it gives and a note.
struct ExpressionExample {
  std::string item;
  std::string expression;
  std::string result;
  std::string note;
};
const std::vector<ExpressionExample>& ExpressionExamples();
// The sample items by name, as JSON: a log item's data map, or {"value": ...}.
const std::map<std::string, std::string>& ExpressionItems();
// "docs/expressions.md".
std::string ExpressionsPage();

// "docs/settings.md": a graph document's settings.
std::string SettingsPage();
// The keys of the settings record that the settings page has no entry for.
std::vector<std::string> UndocumentedSettings();

// The folders whose every page the generator makes: a file there that it does not make is stale.
std::vector<std::string> GeneratedFolders();

// The YAML examples of a page: the text of every block fenced as ```yaml.
std::vector<std::string> YamlBlocks(const std::string& page);

}  // namespace fq::docs
