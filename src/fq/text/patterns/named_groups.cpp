#include "fq/text/patterns/named_groups.h"

#include <cstdlib>
#include <memory>

#include "fq/base/regex.h"

namespace fq::text::patterns {
namespace {

std::shared_ptr<const Regex> MustCompile(std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  if (!re) std::abort();  // a fixed pattern of the program
  return std::move(*re);
}

}  // namespace

bool ContainsOnlyNamedGroups(std::string_view pattern) {
  static const auto named = MustCompile(R"(\(\?P<.*?>.*?\))");
  static const auto unnamed = MustCompile(R"(\([^?].*?\))");
  return named->Match(pattern) && !unnamed->Match(pattern);
}

}  // namespace fq::text::patterns
