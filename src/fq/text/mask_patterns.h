// The predefined mask patterns: named expressions that mask processors use in place of a
// configured pattern, each with an optional check of what it matched.
#pragma once

#include <cstddef>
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

// A match: its first byte and the byte after it.
struct MatchSpan {
  size_t begin, end;
};
// Up to `room` matches at or after byte `pos` of `text` into `out`, left to right, as repeated
// searches of the expression find them, each resumed where the match before it ended (none of
// these expressions matches an empty text); how many. Fewer than `room`: there are no more.
using MatchScanner = size_t (*)(std::string_view text, size_t pos, MatchSpan* out, size_t room);
// The hand-written scan for the predefined patterns' expressions (whatever their name or
// origin), nullptr for any other.
MatchScanner ScannerFor(const Regex& pattern);
// Which of them finds what `pattern` finds, for a caller that runs it in line.
enum class PatternScan { kNone, kCard, kPhone };
PatternScan ScanOf(const Regex& pattern);

// The Luhn check of a card number with its spaces removed; false when the rest is not a
// signed 64-bit decimal number.
bool ValidCreditCard(std::string_view matched);

}  // namespace fq::text
