// Writes the generated reference pages into a checkout, or checks that it holds them.
//
//   fq_docs <checkout>          writes every page and removes stale ones from generated folders
//   fq_docs --check <checkout>  lists every page that is missing, differs or is stale; exit 1
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/docs/pages.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: %s [--check] <checkout>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[argc - 1];
  const auto pages = fq::docs::AllPages();
  int problems = 0;
  for (const auto& [path, text] : pages) {
    const fs::path file = root / path;
    const bool same = fs::exists(file) && ReadFile(file) == text;
    if (same) continue;
    if (check) {
      std::fprintf(stderr, "%s %s\n", fs::exists(file) ? "differs:" : "missing:", path.c_str());
      ++problems;
      continue;
    }
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }
  for (const auto& folder : fq::docs::GeneratedFolders()) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string rel = folder + "/" + entry.path().filename().string();
      if (pages.contains(rel)) continue;
      if (check) {
        std::fprintf(stderr, "stale: %s\n", rel.c_str());
        ++problems;
      } else {
        fs::remove(entry.path());
      }
    }
  }
  if (problems > 0) {
    std::fprintf(stderr, "%d generated pages are out of date: run scripts/docs\n", problems);
    return 1;
  }
  return 0;
}
