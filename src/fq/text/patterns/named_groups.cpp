/*
 * Judges a pattern by searching its raw text with two fixed regexes.
 */
#include "fq/text/patterns/named_groups.h"

#include <cstdlib>
#include <memory>

#include "fq/base/regex.h"

namespace fq::text::patterns {
bool ContainsOnlyNamedGroups(std::string_view pattern) {
  // Both are compiled once, on the first call.
  static const auto named = Regex::MustCompile(R"(\(\?P<.*?>.*?\))");
  static const auto unnamed = Regex::MustCompile(R"(\([^?].*?\))");
  return named->Match(pattern) && !unnamed->Match(pattern);
}

}  // namespace fq::text::patterns
