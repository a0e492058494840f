#include "fq/text/patterns/named_groups.h"

#include <memory>

#include "fq/text/regex.h"

namespace fq::text::patterns {
namespace {

const Regex& Compiled(std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  if (!re) std::abort();  // a fixed pattern of the program
  return **new std::shared_ptr<const Regex>(std::move(*re));
}

}  // namespace

bool ContainsOnlyNamedGroups(std::string_view pattern) {
  static const Regex& named = Compiled(R"(\(\?P<.*?>.*?\))");
  static const Regex& unnamed = Compiled(R"(\([^?].*?\))");
  return named.Match(pattern) && !unnamed.Match(pattern);
}

}  // namespace fq::text::patterns
