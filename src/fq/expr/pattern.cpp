/*
 * Puts a regular expression behind the PatternMatcher interface.
 */
#include "fq/expr/pattern.h"

#include "fq/base/regex.h"

namespace fq::expr {
namespace {

class RegexMatcher final : public PatternMatcher {
 public:
  explicit RegexMatcher(std::shared_ptr<const fq::Regex> re) : re_(std::move(re)) {}
  bool Match(std::string_view subject) const override { return re_->Match(subject); }

 private:
  std::shared_ptr<const fq::Regex> re_;
};

}  // namespace

Result<std::shared_ptr<const PatternMatcher>> NewRegexPatternMatcher(std::string_view pattern) {
  // A pattern that fails to compile returns its error unchanged; otherwise the matcher shares
  // ownership of the const regex, keeping it alive while in use.
  auto re = fq::CachedRegex(pattern);
  if (!re) return re.error();
  return std::shared_ptr<const PatternMatcher>(std::make_shared<RegexMatcher>(std::move(*re)));
}

}  // namespace fq::expr
