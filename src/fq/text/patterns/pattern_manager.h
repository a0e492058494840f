// One configured pattern text becomes one matcher: a text that is a key of the built-in table
// runs its hand-made matcher, any other text is compiled as a regular expression.
//
//   auto pm = patterns::NewPatternManager("(?i)error");   // built-in, no regex evaluation
//   if (pm && pm->Match(line)) ...
//
// A manager is immutable and may serve many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/text/patterns/builtin.h"

namespace fq::text::patterns {

class PatternMatcher {
 public:
  virtual ~PatternMatcher() = default;
  // The leftmost match and one element per group (views into `subject`); empty for no match.
  virtual std::vector<std::string_view> FindSubmatch(std::string_view subject) const = 0;
  virtual bool Match(std::string_view subject) const = 0;
  virtual bool MatchString(std::string_view subject) const = 0;
  // Index 0 and unnamed groups are "".
  virtual std::vector<std::string> SubexpNames() const = 0;
};

// A built-in matcher: no groups, no submatches.
class RagelMatcher final : public PatternMatcher {
 public:
  explicit RagelMatcher(StringMatch fn) : Fn(fn) {}
  std::vector<std::string_view> FindSubmatch(std::string_view) const override { return {}; }
  bool Match(std::string_view subject) const override { return Fn(subject); }
  // Answers as Match: nothing relies on the text form differing from the bytes form.
  bool MatchString(std::string_view subject) const override { return Fn(subject); }
  std::vector<std::string> SubexpNames() const override { return {}; }

  StringMatch Fn;
};

class PatternManager {
 public:
  explicit PatternManager(std::shared_ptr<const PatternMatcher> matcher)
      : matcher_(std::move(matcher)) {}
  std::vector<std::string_view> FindSubmatch(std::string_view s) const {
    return matcher_->FindSubmatch(s);
  }
  bool Match(std::string_view s) const { return matcher_->Match(s); }
  bool MatchString(std::string_view s) const { return matcher_->MatchString(s); }
  std::vector<std::string> SubexpNames() const { return matcher_->SubexpNames(); }
  // Whether the text was a key of the built-in table.
  bool IsBuiltin() const { return dynamic_cast<const RagelMatcher*>(matcher_.get()) != nullptr; }
  const std::shared_ptr<const PatternMatcher>& Matcher() const { return matcher_; }

 private:
  std::shared_ptr<const PatternMatcher> matcher_;
};

// The table's matcher for a key (exact bytes), else the compiled expression; a text that does
// not compile gives the regex engine's error.
Result<PatternManager> NewPatternManager(std::string_view pattern);

}  // namespace fq::text::patterns
