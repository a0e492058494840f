// Numbers read from text (environment settings, configuration values, wire texts, captures)
// exactly as the agent's own number readers read them, so that a setting such as "+0.02" or a
// capture such as "0x1p4" means the same here as in every other build of the agent:
//
//   ParseInt(text)        an optional sign and decimal digits, within 64 bits ("Atoi" forms)
//   ParseInt(text, 0)     the same with the base prefixes 0b, 0o, 0 and 0x and "_" between digits
//   ParseUint(text)       decimal digits without a sign
//   ParseFloat(text)      an optional sign; decimal digits with a point and an exponent, or
//                         hexadecimal digits with a point and a required "p" exponent ("0x1p4");
//                         "_" between digits; "inf", "infinity" (signed) and "nan", in any case
//
// Nothing else is accepted: no white space, no leading "+" before "nan", no "0x" without digits.
// A value beyond the bit size fails as out of range (integers keep the nearest bound, floats the
// signed infinity); a float that is too small to represent reads as zero, without a failure.
//
//   if (auto n = number::ParseInt(vars.Get("FQ_LOG_BUFFER_SIZE")); n) size = *n;
//   auto v = number::ParseFloat(text);
//   if (!v) return v.Err("ParseFloat", text);  // strconv.ParseFloat: parsing "x": invalid syntax
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fq/base/error.h"

namespace fq::number {

enum class Failure : uint8_t { kNone, kSyntax, kRange, kBase, kBitSize };

// The outcome of one read: the value (on failure: 0, or the nearest bound when out of range)
// and why it failed.
template <class T>
struct Parsed {
  T value{};
  Failure failure = Failure::kNone;
  int arg = 0;  // the refused base or bit size

  bool ok() const { return failure == Failure::kNone; }
  explicit operator bool() const { return ok(); }
  const T& operator*() const { return value; }
  std::optional<T> opt() const { return ok() ? std::optional<T>(value) : std::nullopt; }
  // The failure as the agent words it: "strconv.<func>: parsing %q: invalid syntax" (or
  // "value out of range", "invalid base N", "invalid bit size N").
  fq::Error Err(std::string_view func, std::string_view text) const;
  // The value, or that error.
  Result<T> Checked(std::string_view func, std::string_view text) const {
    if (ok()) return value;
    return Err(func, text);
  }
};

// `base` 0 reads the prefix (0b, 0o, 0 or 0x; decimal otherwise) and allows "_" between digits;
// 2 to 36 read digits of that base only. `bit_size` 0 means 64.
Parsed<int64_t> ParseInt(std::string_view text, int base = 10, int bit_size = 64);
Parsed<uint64_t> ParseUint(std::string_view text, int base = 10, int bit_size = 64);
// `bit_size` 32 rounds to the nearest single-precision value and checks its range.
Parsed<double> ParseFloat(std::string_view text, int bit_size = 64);

// The text of a failure, as Parsed::Err words it.
Error NumError(std::string_view func, std::string_view text, Failure failure, int arg = 0);

template <class T>
Error Parsed<T>::Err(std::string_view func, std::string_view text) const {
  return NumError(func, text, failure, arg);
}

// Result forms for the readers whose failures are reported: the error names the reader.
inline Result<int64_t> Atoi(std::string_view text) {
  return ParseInt(text, 10, 64).Checked("Atoi", text);
}

}  // namespace fq::number
