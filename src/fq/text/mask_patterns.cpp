#include "fq/text/mask_patterns.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fq/base/regex.h"
#include "fq/text/internal/mask_scan.h"

namespace fq::text {
namespace {

// The Luhn sum of a run of at most 18 bytes, read from the right two at a time (the second of
// each pair doubled, its digits summed); nothing when a byte is not a digit.
std::optional<unsigned> LuhnSum(std::string_view s) {
  static constexpr unsigned kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  unsigned sum = 0;
  size_t k = s.size();
  for (; k >= 2; k -= 2) {
    const unsigned plain = static_cast<unsigned char>(s[k - 1]) - unsigned{'0'};
    const unsigned twice = static_cast<unsigned char>(s[k - 2]) - unsigned{'0'};
    if (plain > 9 || twice > 9) return std::nullopt;
    sum += plain + kDoubled[twice];
  }
  if (k == 1) {
    const unsigned plain = static_cast<unsigned char>(s[0]) - unsigned{'0'};
    if (plain > 9) return std::nullopt;
    sum += plain;
  }
  return sum;
}

}  // namespace

bool ValidCreditCard(std::string_view matched) {
  // What the card search hands over: nothing but digits, at most 18 of them (always in range).
  if (!matched.empty() && matched.size() <= 18) {
#if defined(__SSE2__)
    // Card numbers have 13 to 16 digits.
    if (matched.size() >= 9 && matched.size() <= 16) {
      if (const auto wide = internal::LuhnSumWide(matched.data(), matched.size()); wide.digits) {
        return wide.sum % 10 == 0;
      }
    } else if (auto sum = LuhnSum(matched)) {
      return *sum % 10 == 0;
    }
#else
    if (auto sum = LuhnSum(matched)) return *sum % 10 == 0;
#endif
  }
  std::string digits;
  digits.reserve(matched.size());
  for (char c : matched) {
    if (c != ' ') digits.push_back(c);
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
  if (number < 0) number = -number;
  int64_t check = number % 10;
  number /= 10;
  int64_t sum = 0;
  for (int i = 0; number > 0; ++i, number /= 10) {
    int64_t d = number % 10;
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return (sum + check) % 10 == 0;
}

namespace {

// One group holding every alternative: the first text opens it, the last closes it.
constexpr std::string_view kCardParts[] = {
    "(?:4[0-9]{12}(?:[0-9]{3})?",
    "(?:5[1-5][0-9]{2}",
    "222[1-9]|22[3-9][0-9]|2[3-6][0-9]{2}|27[01][0-9]|2720)[0-9]{12}",
    "3[47][0-9]{13}",
    "3(?:0[0-5]|[68][0-9])[0-9]{11}",
    "6(?:011|5[0-9]{2})[0-9]{12}",
    R"((?:2131|1800|35\d{3})\d{11}))",
};
constexpr std::string_view kPhone = R"((?:(?:\([0-9]{3}\) |[0-9]{3}-)[0-9]{3}-[0-9]{4}))";

const std::string& CardPattern() {
  static const std::string card = [] {
    std::string out;
    for (auto part : kCardParts) {
      if (!out.empty()) out.push_back('|');
      out.append(part);
    }
    return out;
  }();
  return card;
}

// Up to `room` matches into `out`.
template <class Search>
size_t ScanInto(std::string_view s, size_t pos, MatchSpan* out, size_t room) {
  size_t found = 0;
  if (room == 0) return 0;
  internal::ScanMatches<Search>(s, pos, [&](size_t begin, size_t end) {
    out[found++] = {begin, end};
    return found < room;
  });
  return found;
}

}  // namespace

PatternScan ScanOf(const Regex& pattern) {
  if (pattern.Pattern() == CardPattern()) return PatternScan::kCard;
  if (pattern.Pattern() == kPhone) return PatternScan::kPhone;
  return PatternScan::kNone;
}

MatchScanner ScannerFor(const Regex& pattern) {
  switch (ScanOf(pattern)) {
    case PatternScan::kCard:
      return ScanInto<internal::CardSearch>;
    case PatternScan::kPhone:
      return ScanInto<internal::PhoneSearch>;
    case PatternScan::kNone:
      break;
  }
  return nullptr;
}

const std::map<std::string, PredefinedMaskPattern, std::less<>>& PredefinedMaskPatterns() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, PredefinedMaskPattern, std::less<>>();
    (*t)["credit_card"] = {"credit_card", Regex::MustCompile(CardPattern()), ValidCreditCard};
    (*t)["us_phone_dash"] = {"us_phone_dash", Regex::MustCompile(kPhone), nullptr};
    return t;
  }();
  return *table;
}

}  // namespace fq::text
