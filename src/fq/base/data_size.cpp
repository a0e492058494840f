/*
 * Converts between text such as "256 KB" and a signed 64-bit byte count. Parsing trims the text,
 * splits it at spaces, reads sign, digits and unit, then looks the unit up and checks the
 * product's range before multiplying. Printing goes the other way, either exactly, in a form the
 * parser accepts, or rounded to two decimals for people. Both sides share the same decimal
 * constants, while the 1024-based ones serve parsing and the binary accessors.
 */
#include "fq/base/data_size.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq {

const Error& ErrInvalidDataSize() {
  static const Error err = Error::Sentinel(
      "invalid data size found. Expected format is: '{number: integer} {unit: string}'. e.g. "
      "'256 KB'");
  return err;
}

const Error& ErrDataSizeBits() {
  static const Error err = Error::Sentinel("used bits as unit");
  return err;
}

// Reported when number times unit leaves the int64 range; a number whose digits alone do not fit
// is reported as ErrInvalidDataSize instead.
const Error& ErrDataSizeOverflow() {
  static const Error err = Error::Sentinel("int64 overflow");
  return err;
}

namespace {

constexpr int64_t kKB = 1000;
constexpr int64_t kMB = kKB * 1000;
constexpr int64_t kGB = kMB * 1000;
constexpr int64_t kTB = kGB * 1000;
constexpr int64_t kPB = kTB * 1000;
constexpr int64_t kEB = kPB * 1000;
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;
constexpr int64_t kTiB = kGiB * 1024;
constexpr int64_t kPiB = kTiB * 1024;
constexpr int64_t kEiB = kPiB * 1024;

// Expects a lower-case name. Returns 0 for an unknown unit, which cannot clash with a real one
// because every multiplier is at least 1.
int64_t Multiplier(std::string_view lower) {
  struct Unit {
    std::string_view name;
    int64_t mult;
  };
  static constexpr Unit kUnits[] = {
      {"b", 1},      {"k", kKB},    {"kb", kKB},   {"m", kMB},    {"mb", kMB},
      {"g", kGB},    {"gb", kGB},   {"t", kTB},    {"tb", kTB},   {"p", kPB},
      {"pb", kPB},   {"e", kEB},    {"eb", kEB},   {"kib", kKiB}, {"mib", kMiB},
      {"gib", kGiB}, {"tib", kTiB}, {"pib", kPiB}, {"eib", kEiB},
  };
  for (const auto& u : kUnits) {
    if (u.name == lower) return u.mult;
  }
  return 0;
}

// Divides whole units and remainder separately, since converting a count above 2^53 to double
// first could round it. 1500 bytes in KB is 1 + 500/1000 = 1.5.
double LessLossyDivision(int64_t bytes, int64_t mult) {
  return static_cast<double>(bytes / mult) +
         static_cast<double>(bytes % mult) / static_cast<double>(mult);
}

}  // namespace

Result<Size> ParseDataSize(std::string_view text) {
  text = ascii::TrimSpace(text);
  std::vector<std::string_view> pieces;
  // Each single space separates, so "256  KB" with two spaces gives three pieces and is rejected;
  // empty text gives one empty piece.
  for (size_t start = 0;;) {
    size_t space = text.find(' ', start);
    pieces.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }

  // The number is kept as magnitude and sign so that the largest negative count parses.
  uint64_t magnitude = 0;
  bool negative = false;
  std::string_view unit;
  // 2^63, the magnitude of the smallest int64 and one more than the largest.
  constexpr uint64_t kMaxMagnitude = uint64_t{std::numeric_limits<int64_t>::max()} + 1;
  if (pieces.size() == 1) {
    std::string_view piece = pieces[0];
    // A sign is read here too: String writes a negative size as "-5MB", which must read back.
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
      negative = piece[0] == '-';
      piece.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    // Both a number and a unit are required: "KB" has no digits and "256" has no unit.
    if (digits == 0 || digits == piece.size()) return ErrInvalidDataSize();
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, magnitude);
    if (ec != std::errc()) return ErrInvalidDataSize();
    unit = piece.substr(digits);
  } else if (pieces.size() == 2) {
    std::string_view number = pieces[0];
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
      negative = number[0] == '-';
      number.remove_prefix(1);
    }
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    // The whole piece must be digits: for "1.5 KB" the conversion stops at the dot, so `end` falls
    // short and the text is refused.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
      return ErrInvalidDataSize();
    }
    if (magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) return ErrInvalidDataSize();
    unit = pieces[1];
  } else {
    return ErrInvalidDataSize();
  }

  std::string lower(unit);
  bool all_lower = true;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      all_lower = false;
    }
  }
  // Must test the original spelling, as lowering hides the difference: "Kb" means bits and is
  // refused, while "KB" and the all-lower "kb" both mean 1000 bytes.
  if (!unit.empty() && unit.back() == 'b' && !all_lower) return ErrDataSizeBits();
  const int64_t mult = Multiplier(lower);
  if (mult == 0) return ErrInvalidDataSize();

  // Dividing first avoids an overflowing product. For "EB" the limit is 9, so "9 EB" passes and
  // "10 EB" is an overflow.
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} / uint64_t(mult);
  if (!negative) {
    if (magnitude > limit) return ErrDataSizeOverflow();
    return Size(static_cast<int64_t>(magnitude) * mult);
  }
  // Negative counts are held to the same bound rather than wrapping around.
  if (magnitude > limit) {
    if (mult == 1) return Size(std::numeric_limits<int64_t>::min());  // -9223372036854775808 B
    return ErrDataSizeOverflow();
  }
  return Size(-static_cast<int64_t>(magnitude) * mult);
}

// Picks the largest decimal unit that divides the count exactly, so nothing is lost: 5000000 gives
// "5MB", but 1500 stays "1500B". Zero is handled first because every unit divides it and it would
// print as "0EB".
std::string Size::String() const {
  if (bytes_ == 0) return "0B";
  struct Unit {
    int64_t mult;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{kEB, "EB"}, {kPB, "PB"}, {kTB, "TB"},
                                    {kGB, "GB"}, {kMB, "MB"}, {kKB, "KB"}};
  for (const auto& u : kUnits) {
    if (bytes_ % u.mult == 0) return Sprintf("%d%s", bytes_ / u.mult, u.name);
  }
  return Sprintf("%dB", bytes_);
}

// Tests run from the largest unit down, so the first match wins: 1500000 gives "1.50 MB".
std::string Size::HumanReadable() const {
  if (bytes_ > 999'999'999'999'999'999) return Sprintf("%.2f EB", ExaBytes());
  if (bytes_ > 999'999'999'999'999) return Sprintf("%.2f PB", PetaBytes());
  if (bytes_ > 999'999'999'999) return Sprintf("%.2f TB", TeraBytes());
  if (bytes_ > 999'999'999) return Sprintf("%.2f GB", GigaBytes());
  if (bytes_ > 999'999) return Sprintf("%.2f MB", MegaBytes());
  // Comes before the KB fallback to keep small counts whole; negative sizes of any magnitude also
  // end here, as plain bytes.
  if (bytes_ < 1000) return Sprintf("%d B", bytes_);
  return Sprintf("%.2f KB", KiloBytes());
}

double Size::KiloBytes() const { return LessLossyDivision(bytes_, kKB); }
double Size::MegaBytes() const { return LessLossyDivision(bytes_, kMB); }
double Size::GigaBytes() const { return LessLossyDivision(bytes_, kGB); }
double Size::TeraBytes() const { return LessLossyDivision(bytes_, kTB); }
double Size::PetaBytes() const { return LessLossyDivision(bytes_, kPB); }
double Size::ExaBytes() const { return LessLossyDivision(bytes_, kEB); }
double Size::KibiBytes() const { return LessLossyDivision(bytes_, kKiB); }
double Size::MebiBytes() const { return LessLossyDivision(bytes_, kMiB); }
double Size::GigiBytes() const { return LessLossyDivision(bytes_, kGiB); }
double Size::TebiBytes() const { return LessLossyDivision(bytes_, kTiB); }
double Size::PebiBytes() const { return LessLossyDivision(bytes_, kPiB); }
double Size::ExbiBytes() const { return LessLossyDivision(bytes_, kEiB); }

}  // namespace fq
