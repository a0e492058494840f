/*
 * Reads a number and its unit by hand and scales the number by a power of the base; the two public
 * functions differ in that base alone.
 */
#include "fq/config/size.h"

#include <cmath>
#include <string>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::config {
namespace {

// "1.5k" with base 1024: `whole` becomes 1.5, "k" is at index 0 of kUnits, so the power is 1 and
// the result 1536.
Result<int64_t> ParseSize(std::string_view text, double base) {
  size_t i = 0;
  double whole = 0;
  bool digits = false;
  while (i < text.size() && ascii::IsDigit(text[i])) {
    whole = whole * 10 + (text[i] - '0');
    digits = true;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    double scale = 0.1;
    while (i < text.size() && ascii::IsDigit(text[i])) {
      whole += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
      ++i;
    }
  }
  // "5." and ".5" pass, while "." and "-1" stop here without a digit.
  if (!digits) return Errorf("invalid size: '%s'", text);
  std::string_view unit = text.substr(i);
  if (unit.starts_with(' ')) unit.remove_prefix(1);
  std::string u = ascii::ToLower(unit);
  int power = -1;
  if (u.empty() || u == "b") {
    power = 0;
  } else {
    static constexpr std::string_view kUnits = "kmgtp";
    size_t p = kUnits.find(u[0]);
    std::string_view rest = std::string_view(u).substr(1);
    if (p != std::string_view::npos && (rest.empty() || rest == "b" || rest == "ib")) {
      power = static_cast<int>(p) + 1;
    }
  }
  if (power < 0) return Errorf("invalid suffix: '%s'", unit);
  double bytes = std::trunc(whole * std::pow(base, power));
  // The bound is 2^63, the first double that no longer fits; casting it or anything larger to
  // int64_t would be undefined.
  if (!(bytes < 9223372036854775808.0)) return Errorf("invalid size: '%s'", text);
  return static_cast<int64_t>(bytes);
}

}  // namespace

Result<int64_t> ParseBinarySize(std::string_view text) { return ParseSize(text, 1024.0); }

Result<int64_t> ParseDecimalSize(std::string_view text) { return ParseSize(text, 1000.0); }

}  // namespace fq::config
