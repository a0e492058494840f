/*
 * Gathers the texts of the separate page functions into one path-to-text map, and cuts the YAML
 * examples back out of a page.
 */
#include "tools/docs/pages.h"

#include "tools/docs/workflow_texts.h"

namespace fq::docs {

std::map<std::string, std::string> AllPages() {
  auto pages = NodePages();
  // A path present in both maps keeps the text stored last.
  for (auto& [path, text] : WorkflowKindPages()) pages[path] = std::move(text);
  pages["docs/environment.md"] = EnvironmentPage();
  pages["docs/workflow.md"] = WorkflowPage();
  pages["docs/settings.md"] = SettingsPage();
  pages["docs/expressions.md"] = ExpressionsPage();
  return pages;
}

std::vector<std::string> GeneratedFolders() { return {"docs/nodes", "docs/workflow"}; }

std::vector<std::string> YamlBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  const std::string open = "```yaml\n";
  const std::string close = "```\n";
  size_t at = 0;
  while ((at = page.find(open, at)) != std::string::npos) {
    const size_t start = at + open.size();
    const size_t end = page.find(close, start);
    // An unclosed fence ends the scan: the blocks before it are returned, its own text is not.
    if (end == std::string::npos) break;
    blocks.push_back(page.substr(start, end - start));
    at = end + close.size();
  }
  return blocks;
}

}  // namespace fq::docs
