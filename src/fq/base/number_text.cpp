/*
 * Reads integers and floating-point numbers from text under a strict grammar; a failure comes back
 * as a kind, which NumError turns into a message. ParseInt strips the sign, leaves the digits to
 * ParseUint and then applies the signed limits. ParseFloat tries the words for infinity and NaN,
 * then ScanFloat checks the text and writes a cleaned copy for Convert to read at the wanted
 * precision. Both kinds of number drop underscores while scanning and check their placement
 * afterwards.
 */
#include "fq/base/number_text.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::number {
namespace {

// "_" may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1" passes while "_1" and "1__0" do not.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = ascii::ToLower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (ascii::IsDigit(c) || (hex && ascii::IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Refuses an underscore just before a point or exponent letter, as in "1_.5"; the '!' set next
    // refuses one just after.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int DigitValue(char c) {
  if (ascii::IsDigit(c)) return c - '0';
  const char l = ascii::ToLower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Above the largest base, 36, so the caller's `d >= base` test refuses these characters too.
  return 99;
}

// A failure can carry a value: with kRange, ParseUint passes on the largest number that fits, and
// ParseInt builds on it. `arg` holds the refused base or bit size.
template <class T>
Parsed<T> Fail(Failure f, T value = T{}, int arg = 0) {
  return Parsed<T>{value, f, arg};
}

// The length of the common prefix of `s` and the lower-case `word`, ignoring the case of `s`.
size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && ascii::ToLower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (signed) and "nan", in any case, as the whole text.
std::optional<double> Special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (ascii::ToLower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixFold(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
  }
  const size_t n = CommonPrefixFold(rest, "infinity");
  // Only whole words count: "infin" matches 5 letters, and "info" matches 3 but has one left over.
  // A signed "nan" matches none and is refused later by ScanFloat.
  if ((n == 3 || n == 8) && n == rest.size()) return sign * std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// The strict grammar of a float's digits; fills `clean` with the text without sign, prefix and
// underscores, in the form the standard converter reads.
bool ScanFloat(std::string_view s, bool& negative, bool& hex, std::string& clean) {
  size_t i = 0;
  negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  hex = false;
  // Something must follow the prefix: a bare "0x" is scanned as a decimal 0 and fails at the x.
  if (i + 2 < s.size() && s[i] == '0' && ascii::ToLower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return false;
      saw_dot = true;
      clean.push_back(c);
      continue;
    }
    // In a hexadecimal mantissa "e" is a digit, which is why the exponent letter there is "p".
    if (ascii::IsDigit(c) || (hex && ascii::IsHexDigit(c))) {
      saw_digits = true;
      clean.push_back(c);
      continue;
    }
    break;
  }
  if (!saw_digits) return false;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && ascii::ToLower(s[i]) == exp_char) {
    clean.push_back(exp_char);
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    if (i >= s.size() || !ascii::IsDigit(s[i])) return false;
    for (; i < s.size() && (ascii::IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        clean.push_back(s[i]);
      }
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return false;
  // Placement is judged on the original text, since `clean` has lost its underscores.
  return !underscores || UnderscoresOK(s);
}

// The value of a text the standard converter found out of range, read again at double
// precision: infinite or beyond the target type's largest value when too large, near zero when
// too small.
double WideValue(const std::string& clean, bool hex) {
  // The C locale keeps '.' as the decimal point whatever locale the process has set; it is made
  // once and kept. strtod_l needs the "0x" to read hexadecimal, whereas from_chars must not be
  // given it.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text = hex ? "0x" + clean : clean;
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Reads straight into F, so a 32-bit result is rounded once from the text and not a second time
// from a double.
template <class F>
Parsed<double> Convert(const std::string& clean, bool negative, bool hex) {
  F v{};
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  const double sign = negative ? -1.0 : 1.0;
  // Too large and too small arrive as the same code, and the wider reading tells them apart. For
  // float, 1e39 is above the largest value, about 3.4e38, and fails with infinity; 1e-50 succeeds
  // as zero, keeping its sign.
  if (ec == std::errc::result_out_of_range) {
    const double wide = WideValue(clean, hex);
    if (std::isinf(wide) || std::abs(wide) > std::numeric_limits<F>::max()) {
      return Fail(Failure::kRange, sign * std::numeric_limits<double>::infinity());
    }
    return Parsed<double>{sign * 0.0};  // too small: zero, as the readers give it
  }
  if (ec != std::errc() || end != clean.data() + clean.size())
    return Fail<double>(Failure::kSyntax);
  return Parsed<double>{sign * static_cast<double>(v)};
}

}  // namespace

Parsed<uint64_t> ParseUint(std::string_view text, int base, int bit_size) {
  if (text.empty()) return Fail<uint64_t>(Failure::kSyntax);
  const bool base0 = base == 0;
  std::string_view s = text;
  // Base 0 takes the base from the prefix: "0x1f" is 31, "017" is 15 and "42" is 42. A lone "0"
  // leaves no digits to read and gives 0.
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      const char p = s.size() >= 3 ? ascii::ToLower(s[1]) : '\0';
      if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail<uint64_t>(Failure::kBase, 0, base);
  }
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) return Fail<uint64_t>(Failure::kBitSize, 0, bit_size);
  const uint64_t max =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // The smallest n whose product with the base overflows 64 bits. For base 10 it is
  // 1844674407370955162: ten times that is 18446744073709551620, past the maximum
  // 18446744073709551615.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return Fail<uint64_t>(Failure::kSyntax);
    if (n >= cutoff) return Fail(Failure::kRange, max);
    n *= base;
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits, but adding the digit can still wrap, which shows as n1 < n. The second
    // test applies narrower sizes: for 8 bits, 25 followed by a 6 makes 256, above 255.
    if (n1 < n || n1 > max) return Fail(Failure::kRange, max);
    n = n1;
  }
  if (underscores && !UnderscoresOK(text)) return Fail<uint64_t>(Failure::kSyntax);
  return Parsed<uint64_t>{n};
}

Parsed<int64_t> ParseInt(std::string_view text, int base, int bit_size) {
  if (text.empty()) return Fail<int64_t>(Failure::kSyntax);
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const Parsed<uint64_t> u = ParseUint(s, base, bit_size);
  // A range failure goes on, because its value is the largest unsigned one and the tests below
  // turn it into a signed limit. For 8 bits, "300" arrives as 255 and leaves as 127, and "-300"
  // leaves as -128.
  if (!u.ok() && u.failure != Failure::kRange) return Fail<int64_t>(u.failure, 0, u.arg);
  if (bit_size == 0) bit_size = 64;
  // ParseUint has refused sizes outside 0 to 64 and 0 has become 64, so the shift count stays
  // within 0 to 63.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!negative && u.value >= cutoff) {
    return Fail(Failure::kRange, static_cast<int64_t>(cutoff - 1));
  }
  // The negative side reaches one further: for 8 bits the cutoff is 128, so "-128" is accepted and
  // "128" is not.
  if (negative && u.value > cutoff) {
    return Fail(Failure::kRange, static_cast<int64_t>(0 - cutoff));
  }
  // Negated as unsigned, since a magnitude of 2^63 has no positive int64_t to negate.
  const int64_t v = negative ? static_cast<int64_t>(0 - u.value) : static_cast<int64_t>(u.value);
  return Parsed<int64_t>{v};
}

// A `bit_size` other than 32 means double.
Parsed<double> ParseFloat(std::string_view text, int bit_size) {
  if (auto special = Special(text)) return Parsed<double>{*special};
  bool negative = false;
  bool hex = false;
  std::string clean;
  clean.reserve(text.size());
  if (!ScanFloat(text, negative, hex, clean)) return Fail<double>(Failure::kSyntax);
  return bit_size == 32 ? Convert<float>(clean, negative, hex)
                        : Convert<double>(clean, negative, hex);
}

// `arg` matters only for the base and bit size failures.
Error NumError(std::string_view func, std::string_view text, Failure failure, int arg) {
  std::string why;
  switch (failure) {
    case Failure::kRange:
      why = "value out of range";
      break;
    case Failure::kBase:
      why = Sprintf("invalid base %d", arg);
      break;
    case Failure::kBitSize:
      why = Sprintf("invalid bit size %d", arg);
      break;
    case Failure::kNone:
    case Failure::kSyntax:
      why = "invalid syntax";
      break;
  }
  return Errorf("strconv.%s: parsing %q: %s", func, text, why);
}

}  // namespace fq::number
