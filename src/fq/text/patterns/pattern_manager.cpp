/*
 * Chooses the matcher behind a manager: NewPatternManager asks the built-in table first and turns
 * to CachedRegex only when LookupBuiltin gives no function.
 */
#include "fq/text/patterns/pattern_manager.h"

#include "fq/base/regex.h"

namespace fq::text::patterns {

namespace {

class RegexMatcher final : public PatternMatcher {
 public:
  explicit RegexMatcher(std::shared_ptr<const Regex> re) : re_(std::move(re)) {}
  std::vector<std::string_view> FindSubmatch(std::string_view subject) const override {
    Regex::Groups groups;
    if (!re_->FindSubmatch(subject, &groups)) return {};
    std::vector<std::string_view> out;
    out.reserve(groups.size());
    // A group that took no part becomes an empty view instead of being left out, so each element
    // keeps its group's index.
    for (const auto& g : groups) out.push_back(g.value_or(std::string_view()));
    return out;
  }
  bool Match(std::string_view subject) const override { return re_->Match(subject); }
  bool MatchString(std::string_view subject) const override { return re_->Match(subject); }
  std::vector<std::string> SubexpNames() const override { return re_->GroupNames(); }

 private:
  std::shared_ptr<const Regex> re_;
};

}  // namespace

Result<PatternManager> NewPatternManager(std::string_view pattern) {
  if (StringMatch fn = LookupBuiltin(pattern)) {
    return PatternManager(std::make_shared<RagelMatcher>(fn));
  }
  auto re = CachedRegex(pattern);
  // A text that does not compile ends here, so a RegexMatcher is made only around a compiled
  // expression.
  if (!re) return std::unexpected(re.error());
  return PatternManager(std::make_shared<RegexMatcher>(std::move(*re)));
}

}  // namespace fq::text::patterns
