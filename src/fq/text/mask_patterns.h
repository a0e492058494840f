// The predefined mask patterns: named expressions that mask processors use in place of a
// configured pattern, each with an optional check of what it matched.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fq {
class Regex;
}  // namespace fq

namespace fq::text {

struct PredefinedMaskPattern {
  std::string Name;
  std::shared_ptr<const Regex> Pattern;
  // Whether a match is really one to mask (a card number's checksum); absent accepts every match.
  std::function<bool(std::string_view matched)> Validate;
};

// "credit_card" and "us_phone_dash", built on first use and read-only afterwards.
const std::map<std::string, PredefinedMaskPattern, std::less<>>& PredefinedMaskPatterns();

// The leftmost match at or after byte `pos` of `text` (nothing when there is none), found by
// hand for an expression whose matches it finds exactly.
using MatchFinder = std::optional<std::string_view> (*)(std::string_view text, size_t pos);
// The hand-written search for the predefined patterns' expressions (whatever their name or
// origin), nullptr for any other.
MatchFinder FinderFor(const Regex& pattern);

// The Luhn check of a card number with its spaces removed; false when the rest is not a
// signed 64-bit decimal number.
bool ValidCreditCard(std::string_view matched);

}  // namespace fq::text
