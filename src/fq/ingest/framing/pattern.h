// The compiled line patterns of the framers (RE2 syntax, leftmost-first, "^" and "$" only at
// the ends of the text), with RE2's header kept in the .cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::ingest::framing::internal {

class Pattern {
 public:
  ~Pattern();
  static Result<std::shared_ptr<const Pattern>> Compile(std::string_view pattern);
  // Whether the text contains a match (an empty one included).
  bool Match(std::string_view text) const;
  // The leftmost match, possibly empty; nothing when there is none.
  std::optional<std::string_view> Find(std::string_view text) const;
  // The leftmost match and its groups (index 0 the whole match; a group that took no part is
  // nullopt); false when there is no match.
  bool FindSubmatch(std::string_view text,
                    std::vector<std::optional<std::string_view>>* groups) const;
  const std::string& Text() const { return pattern_; }

 private:
  struct Impl;
  Pattern() = default;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
};

}  // namespace fq::ingest::framing::internal
