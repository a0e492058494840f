#include "fq/text/mask_patterns.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "fq/base/regex.h"

namespace fq::text {
bool ValidCreditCard(std::string_view matched) {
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

const std::map<std::string, PredefinedMaskPattern, std::less<>>& PredefinedMaskPatterns() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, PredefinedMaskPattern, std::less<>>();
    // One group holding every alternative: the first text opens it, the last closes it.
    static constexpr std::string_view kCardParts[] = {
        "(?:4[0-9]{12}(?:[0-9]{3})?",
        "(?:5[1-5][0-9]{2}",
        "222[1-9]|22[3-9][0-9]|2[3-6][0-9]{2}|27[01][0-9]|2720)[0-9]{12}",
        "3[47][0-9]{13}",
        "3(?:0[0-5]|[68][0-9])[0-9]{11}",
        "6(?:011|5[0-9]{2})[0-9]{12}",
        R"((?:2131|1800|35\d{3})\d{11}))",
    };
    std::string card;
    for (auto part : kCardParts) {
      if (!card.empty()) card.push_back('|');
      card.append(part);
    }
    (*t)["credit_card"] = {"credit_card", Regex::MustCompile(card), ValidCreditCard};
    (*t)["us_phone_dash"] = {
        "us_phone_dash", Regex::MustCompile(R"((?:(?:\([0-9]{3}\) |[0-9]{3}-)[0-9]{3}-[0-9]{4}))"),
        nullptr};
    return t;
  }();
  return *table;
}

}  // namespace fq::text
