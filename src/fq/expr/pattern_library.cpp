/*
 * Adapts the pattern library to the PatternMatcher interface: each factory call builds one
 * PatternManager for one text and moves it into a shared, immutable wrapper.
 */
#include "fq/expr/pattern_library.h"

#include "fq/text/patterns/pattern_manager.h"

namespace fq::expr {

namespace {

class ManagedPattern final : public PatternMatcher {
 public:
  explicit ManagedPattern(text::patterns::PatternManager pm) : pm_(std::move(pm)) {}
  bool Match(std::string_view subject) const override { return pm_.Match(subject); }

 private:
  text::patterns::PatternManager pm_;
};

}  // namespace

PatternFactory PatternLibraryFactory() {
  return [](std::string_view pattern) -> Result<std::shared_ptr<const PatternMatcher>> {
    auto pm = text::patterns::NewPatternManager(pattern);
    // The library's error is passed on unchanged, so a wrapper exists only around a manager that
    // was built.
    if (!pm) return std::unexpected(pm.error());
    return std::make_shared<const ManagedPattern>(std::move(*pm));
  };
}

}  // namespace fq::expr
