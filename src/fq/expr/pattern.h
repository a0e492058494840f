// The matcher behind the "regex_match" expression function: one pattern text becomes one
// matcher. NewRegexPatternMatcher compiles the text as an RE2 regular expression; programs use
// the pattern library (pattern_library.h) unless given another factory (WithPatternFactory).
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

}  // namespace fq::expr
