/*
 * Turns delimited text into a TextMap by splitting twice with the same helper, first into pairs
 * and then into key and value. The pieces are views into the input text, trimmed before they are
 * stored.
 */
#include "fq/runtime/key_value_pairs.h"

#include <vector>

#include "fq/base/ascii.h"
#include "fq/runtime/logger.h"

namespace fq::runtime {
namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // find() matches an empty separator at every position without advancing, so the loop below would
  // never end.
  if (sep.empty()) {
    parts.push_back(s);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

TextMap ExtractKeyValuePairs(std::string_view text, std::string_view kv_separator,
                             std::string_view pair_separator, Logger* logger) {
  TextMap out;
  if (text.empty()) return out;
  for (std::string_view piece : Split(text, pair_separator)) {
    piece = ascii::TrimSpace(piece);
    if (piece.empty()) continue;
    auto kv = Split(piece, kv_separator);
    // "a=b=c" gives three parts and is skipped, while "a=" gives two and is stored with an empty
    // value.
    if (kv.size() != 2) {
      (logger != nullptr ? *logger : GetDefaultLogger())
          .Warn("Invalid key/val pair found %q, so will skip this pair.", piece);
      continue;
    }
    out.Set(ascii::TrimSpace(kv[0]), std::string(ascii::TrimSpace(kv[1])));
  }
  return out;
}

}  // namespace fq::runtime
