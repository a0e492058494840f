// Compiled regular expressions (RE2 syntax, leftmost-first) for the records that hold patterns:
// filter definitions, rules and transformers. RE2's header stays in regex.cpp.
//
//   auto re = model::Regex::Compile(R"((\d+)-(\d+))");
//   if (re) std::string out = (*re)->ReplaceAll("10-20", "$2-$1");  // "20-10"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::model {

class Regex {
 public:
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The error names the pattern and RE2's reason.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);

  const std::string& Pattern() const { return pattern_; }
  bool Match(std::string_view text) const;
  // The leftmost match and its groups (index 0 is the whole match; a group that took no part
  // is nullopt); false when there is no match.
  bool FindSubmatch(std::string_view text,
                    std::vector<std::optional<std::string_view>>* groups) const;
  // One name per group, index 0 for the whole match; "" for unnamed groups.
  const std::vector<std::string>& GroupNames() const { return names_; }
  // Every non-overlapping match replaced by `templ`, in which '$1', '${1}', '$name' and
  // '${name}' stand for a group's text (empty when it does not exist or took no part) and
  // '$$' for '$'.
  std::string ReplaceAll(std::string_view text, std::string_view templ) const;

 private:
  struct Impl;
  Regex() = default;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
  std::string pattern_;
};

using RegexPtr = std::shared_ptr<const Regex>;

// The source text of a pattern, or "<nil>" when there is none.
std::string PatternText(const RegexPtr& re);

}  // namespace fq::model
