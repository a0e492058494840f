// JSON path extraction: the first line of the input is the path, the rest the document, checked
// by the non-recursive validator first. Every object or array handed out must itself be JSON.
#include "fq/codec/json_path.h"

#include <string>

#include "harness.h"

FQ_FUZZ_TARGET(json_path) {
  std::string_view path;
  std::string_view doc = fq::fuzz::SplitHead(fq::fuzz::Text(data, size), "\n", path);
  auto parsed = fq::codec::ParseAsJSON(doc);
  if (!parsed) return;
  auto result = fq::codec::ExtractFromJSON(*parsed, path);
  if (result.error) return;
  // Strings come without their quotes, so a text that looks like a container but is no JSON
  // must stand in the document as a string.
  for (const auto& v : result.extracted.values) {
    if (!v.empty() && (v.front() == '{' || v.front() == '[') && !fq::codec::ParseAsJSON(v)) {
      FQ_FUZZ_CHECK(doc.find("\"" + v + "\"") != std::string_view::npos,
                    "an extracted container is not JSON");
    }
  }
}
