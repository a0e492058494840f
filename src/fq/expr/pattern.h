// The matcher behind the "regex_match" expression function: one pattern text becomes one
// matcher. The default compiles the text as an RE2 regular expression; a pattern library with
// built-in matchers for well-known texts plugs in through SetPatternFactory.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "fq/base/error.h"

namespace fq::expr {

class PatternMatcher {
 public:
  virtual ~PatternMatcher() = default;
  // Whether the bytes contain a match.
  virtual bool Match(std::string_view subject) const = 0;
};

using PatternFactory =
    std::function<Result<std::shared_ptr<const PatternMatcher>>(std::string_view pattern)>;

// Compiles the text as a regular expression (through the shared regex cache).
Result<std::shared_ptr<const PatternMatcher>> NewRegexPatternMatcher(std::string_view pattern);

// The factory programs use ("regex_match"); set once at start, before programs are built.
const PatternFactory& CurrentPatternFactory();
void SetPatternFactory(PatternFactory factory);

}  // namespace fq::expr
