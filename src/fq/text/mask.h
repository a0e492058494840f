// The masking engine both pipeline generations share: every accepted match of a pattern, or the
// chosen capture groups of every match, replaced where they were found.
//
//   text::Masker masker(re, std::nullopt, {{"card", "****"}}, nullptr);
//   std::string out;
//   if (masker.Apply(line, out)) line = out;   // false: nothing was masked
//
// A Masker is immutable and safe to use from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/regex.h"

namespace fq::text {

inline constexpr std::string_view kDefaultMask = "******";

using MaskValidation = std::function<bool(std::string_view matched)>;

class Masker {
 public:
  // With `mask` (also an empty one) every accepted whole match becomes it; otherwise, when some
  // of `group_masks` (group name, mask text) name groups of `re`, those groups are replaced and
  // the rest of each match kept; otherwise every accepted whole match becomes "******". Names
  // that are empty or name no group are dropped. `validate`, when set, decides which whole
  // matches to mask; group masking masks every match.
  Masker(RegexPtr re, std::optional<std::string> mask,
         const std::vector<std::pair<std::string, std::string>>& group_masks,
         MaskValidation validate);

  // Writes the masked line to `out` (cleared first) and tells whether anything was replaced;
  // when not, `out` holds nothing useful and the line stays as it is.
  bool Apply(std::string_view raw, std::string& out) const;
  // The masked line (the line itself when nothing matched).
  std::string Mask(std::string_view raw) const;

  bool MasksGroups() const { return !mask_ && !group_masks_.empty(); }
  const RegexPtr& Pattern() const { return re_; }

 private:
  bool MaskWhole(std::string_view raw, std::string_view mask, std::string& out) const;
  bool MaskGroups(std::string_view raw, std::string& out) const;

  RegexPtr re_;
  // A hand-written search that finds what `re_` finds, for the predefined patterns.
  std::optional<std::string_view> (*finder_)(std::string_view text, size_t pos) = nullptr;
  std::optional<std::string> mask_;
  std::map<int, std::string> group_masks_;
  MaskValidation validate_;
};

}  // namespace fq::text
