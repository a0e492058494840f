// Regular expressions (RE2 syntax) behind a small interface, so RE2's header stays here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::expr::cel {

class Regex {
 public:
  ~Regex();
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  // Whether the text contains a match.
  bool Match(std::string_view text) const;
  // The leftmost match and its groups (index 0 is the whole match; a group that took no part
  // is nullopt); false when there is no match.
  bool FindSubmatch(std::string_view text,
                    std::vector<std::optional<std::string_view>>* groups) const;
  // One name per group, index 0 for the whole match; "" for unnamed groups.
  const std::vector<std::string>& GroupNames() const { return names_; }
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Impl;
  Regex() = default;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
  std::string pattern_;
};

// A process-wide, bounded cache for patterns that are not known until evaluation.
Result<std::shared_ptr<const Regex>> CachedRegex(std::string_view pattern);

}  // namespace fq::expr::cel
