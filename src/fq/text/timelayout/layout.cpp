/*
 * Turns a time text into nanoseconds by walking the layout and the text side by side. Parse asks
 * NextChunk for the next element of the layout, strips the literal text before it from the value,
 * lets the element's case consume its part, and goes on with the layout's suffix. The small
 * readers cut what they read off the front of the view they are given, so the view itself is the
 * cursor. Checks and sums that need several elements wait until the layout is used up.
 */
#include "fq/text/timelayout/layout.h"

#include <array>

#include "fq/base/format.h"

namespace fq::text::timelayout {
namespace {

// The kZero kinds demand two digits where their plain partners also take one; the kISO8601 kinds
// differ from the kNum zones in also taking a bare Z.
enum class Std {
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay,
  kZeroDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond, kLongYear,
  kYear, kPM, kpm, kTZ, kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ,
  kISO8601ColonSecondsTZ, kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};

// False past the end too, so callers may probe without checking the length.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// prefix, element and suffix together make up the layout again; without an element the whole
// layout is the prefix.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view element;  // the layout text of the element
  std::string_view suffix;
  int frac_digits = 0;
};

// The layout split at its first element.
Chunk NextChunk(std::string_view layout) {
  auto at = [&](size_t i, size_t n, Std std, int frac = 0) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, n), layout.substr(i + n), frac};
  };
  auto starts = [&](size_t i, std::string_view w) { return layout.substr(i).starts_with(w); };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      // The longer spelling is tested first: Jan also begins January, and taking it there would
      // leave "uary" as literal text.
      case 'J':
        if (starts(i, "January")) return at(i, 7, Std::kLongMonth);
        if (starts(i, "Jan")) return at(i, 3, Std::kMonth);
        break;
      case 'M':
        if (starts(i, "Monday")) return at(i, 6, Std::kLongWeekDay);
        if (starts(i, "Mon")) return at(i, 3, Std::kWeekDay);
        if (starts(i, "MST")) return at(i, 3, Std::kTZ);
        break;
      case '0':
        // The second digit picks the kind: 01 month, 02 day, 03 hour, 04 minute, 05 second, 06
        // two-digit year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kStd[] = {Std::kZeroMonth, Std::kZeroDay, Std::kZeroHour12,
                                         Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, 2, kStd[layout[i + 1] - '1']);
        }
        break;
      case '1':
        if (starts(i, "15")) return at(i, 2, Std::kHour);
        return at(i, 1, Std::kNumMonth);
      case '2':
        if (starts(i, "2006")) return at(i, 4, Std::kLongYear);
        return at(i, 1, Std::kDay);
      case '_':
        // "_2006" is a literal underscore before a year, so the loop moves on and meets 2006 next.
        if (starts(i, "_2") && !starts(i, "_2006")) return at(i, 2, Std::kUnderDay);
        break;
      case '3': return at(i, 1, Std::kHour12);
      case '4': return at(i, 1, Std::kMinute);
      case '5': return at(i, 1, Std::kSecond);
      case 'P':
        if (starts(i, "PM")) return at(i, 2, Std::kPM);
        break;
      case 'p':
        if (starts(i, "pm")) return at(i, 2, Std::kpm);
        break;
      case '-':
        // Longer forms come first: "-0700" tested earlier would leave the last "00" of "-070000"
        // as literal text.
        if (starts(i, "-070000")) return at(i, 7, Std::kNumSecondsTz);
        if (starts(i, "-07:00:00")) return at(i, 9, Std::kNumColonSecondsTZ);
        if (starts(i, "-0700")) return at(i, 5, Std::kNumTZ);
        if (starts(i, "-07:00")) return at(i, 6, Std::kNumColonTZ);
        if (starts(i, "-07")) return at(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (starts(i, "Z070000")) return at(i, 7, Std::kISO8601SecondsTZ);
        if (starts(i, "Z07:00:00")) return at(i, 9, Std::kISO8601ColonSecondsTZ);
        if (starts(i, "Z0700")) return at(i, 5, Std::kISO8601TZ);
        if (starts(i, "Z07:00")) return at(i, 6, Std::kISO8601ColonTZ);
        if (starts(i, "Z07")) return at(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char c = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == c) ++j;
          // A run that ends at another digit is no fraction: in "02.01.2006" the first dot is
          // followed by 01, so it stays literal and 01 is the month.
          if (!IsDigit(layout, j)) {
            return at(i, j - i, c == '0' ? Std::kFracSecond0 : Std::kFracSecond9,
                      static_cast<int>(j - i - 1));
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, Std::kNone, {}, {}, 0};
}

// Reads 1 or 2 digits (exactly 2 when `fixed`).
bool GetNum(std::string_view& v, bool fixed, int& out) {
  if (!IsDigit(v, 0)) return false;
  if (!IsDigit(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Reads exactly n digits. On failure v keeps its text, though out may hold a partial number.
bool GetDigits(std::string_view& v, size_t n, int& out) {
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(v, i)) return false;
    out = out * 10 + (v[i] - '0');
  }
  v.remove_prefix(n);
  return true;
}

// Index of the name v starts with, which is cut off v, or -1 with v unchanged. No name begins
// another in its table, so search order does not matter.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, std::string_view& v) {
  for (size_t i = 0; i < N; ++i) {
    if (v.size() >= names[i].size()) {
      bool eq = true;
      for (size_t k = 0; k < names[i].size() && eq; ++k) {
        // Setting bit 0x20 folds ASCII letters to lower case, so "JAN" and "jan" both match; the
        // names are all letters, so no other byte passes for one.
        eq = (v[k] | 0x20) == (names[i][k] | 0x20);
      }
      if (eq) {
        v.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Division rounds toward zero, so a negative year is shifted first: January of year 0 has y = -1
  // and falls in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: the 153/5 slope gives the month starts 0, 31, 61, 92 for March to June.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day zero to 1970-01-01. For that
  // date y = 1969, era = 4, yoe = 369, doy = 306 and doe = 135080, and 584388 + 135080 - 719468 is
  // 0.
  return era * 146097 + doe - 719468;
}

// month indexes the table and must be 1 to 12; Parse returns an error for any other before calling
// this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

}  // namespace

Result<int64_t> Parse(std::string_view layout, std::string_view value) {
  const std::string_view full_layout = layout;
  const std::string_view full_value = value;
  auto bad = [&](std::string_view rest, std::string_view element) -> Result<int64_t> {
    return Errorf("parsing time %q as %q: cannot parse %q as %q", full_value, full_layout, rest,
                  element);
  };
  auto range = [&](std::string_view what) -> Result<int64_t> {
    return Errorf("parsing time %q: %s out of range", full_value, what);
  };
  // Elements the layout lacks keep these values, so a date alone means midnight UTC; an element
  // that occurs twice keeps its last reading.
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int zone_offset = 0;  // seconds east of UTC
  int pm = -1;          // -1 no marker, 0 AM, 1 PM
  while (true) {
    Chunk c = NextChunk(layout);
    if (!value.starts_with(c.prefix)) return bad(value, c.prefix);
    value.remove_prefix(c.prefix.size());
    // The prefix just matched was the rest of the layout, so the value must be used up too.
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        return Errorf("parsing time %q: extra text: %q", full_value, value);
      }
      break;
    }
    layout = c.suffix;
    // A case may consume part of the value before it fails, as a zone does with its sign; the
    // error quotes the text from where the element began.
    const std::string_view before = value;
    bool ok = true;
    switch (c.std) {
      case Std::kLongYear:
        if (value.size() < 4 || !IsDigit(value, 0)) {
          ok = false;
          break;
        }
        {
          int y = 0;
          ok = GetDigits(value, 4, y);
          year = y;
        }
        break;
      case Std::kYear: {
        int y = 0;
        ok = GetDigits(value, 2, y);
        // Two digits cover 1969 to 2068: 69 gives 1969, 68 gives 2068.
        year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Std::kLongMonth:
      case Std::kMonth: {
        int m = c.std == Std::kLongMonth ? Lookup(kLongMonths, value) : Lookup(kShortMonths, value);
        ok = m >= 0;
        month = m + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, c.std == Std::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) return range("month");
        break;
      case Std::kLongWeekDay:
        ok = Lookup(kLongDays, value) >= 0;
        break;
      case Std::kWeekDay:
        ok = Lookup(kShortDays, value) >= 0;
        break;
      case Std::kUnderDay:
      case Std::kDay:
      case Std::kZeroDay:
        // One padding space is dropped, so "_2" takes " 5" as well as "15".
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == Std::kZeroDay, day);
        break;
      case Std::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour > 23) return range("hour");
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, c.std == Std::kZeroHour12, hour);
        if (ok && hour > 12) return range("hour");
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, c.std == Std::kZeroMinute, minute);
        if (ok && minute > 59) return range("minute");
        break;
      case Std::kSecond:
      case Std::kZeroSecond:
        ok = GetNum(value, c.std == Std::kZeroSecond, second);
        if (ok && second > 59) return range("second");
        // A fraction the layout does not show is still read.
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          // When the layout shows a fraction right after the seconds, the digits are left for that
          // element, which would otherwise find them gone.
          const Chunk next = NextChunk(layout);
          if (next.prefix.empty() &&
              (next.std == Std::kFracSecond0 || next.std == Std::kFracSecond9)) {
            break;
          }
          size_t n = 1;
          while (IsDigit(value, n)) ++n;
          int64_t f = 0;
          // n counts the separator, so the digits sit at 1 to n - 1. Those past the ninth are
          // dropped and missing ones are padded below: ".25" has n = 3 and f = 25, then seven
          // zeros make 250000000.
          for (size_t k = 1; k < n && k <= 9; ++k) f = f * 10 + (value[k] - '0');
          for (size_t k = n; k <= 9; ++k) f *= 10;
          nsec = f;
          value.remove_prefix(n);
        }
        break;
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        const bool upper = c.std == Std::kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm = 1;
        } else if (p == (upper ? "AM" : "am")) {
          pm = 0;
        } else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      }
      case Std::kTZ: {
        // A zone name is read as UTC: its offset is not known here.
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        // The whole run of capitals is consumed, and zone_offset is left alone, so a numeric zone
        // elsewhere in the layout still counts.
        ok = n >= 3;
        if (ok) value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        const size_t n = static_cast<size_t>(c.frac_digits);
        if (value.size() < n + 1 || (value[0] != '.' && value[0] != ',')) {
          ok = false;
          break;
        }
        int64_t f = 0;
        for (size_t k = 1; k <= n; ++k) {
          if (!IsDigit(value, k)) {
            ok = false;
            break;
          }
          if (k <= 9) f = f * 10 + (value[k] - '0');
        }
        if (!ok) break;
        // Scales to nanoseconds: ".250" read by ".000" has n = 3, and six zeros make 250000000.
        for (size_t k = n; k < 9; ++k) f *= 10;
        nsec = f;
        value.remove_prefix(n + 1);
        break;
      }
      case Std::kFracSecond9: {
        // A missing fraction is no error: ok stays true, nothing is consumed and nsec keeps its
        // value.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        size_t n = 1;
        while (IsDigit(value, n)) ++n;
        int64_t f = 0;
        for (size_t k = 1; k < n && k <= 9; ++k) f = f * 10 + (value[k] - '0');
        for (size_t k = n; k <= 9; ++k) f *= 10;
        nsec = f;
        value.remove_prefix(n);
        break;
      }
      default: {  // the numeric zones
        const bool iso = c.std == Std::kISO8601TZ || c.std == Std::kISO8601SecondsTZ ||
                         c.std == Std::kISO8601ShortTZ || c.std == Std::kISO8601ColonTZ ||
                         c.std == Std::kISO8601ColonSecondsTZ;
        // Without a Z in the text, these kinds read a signed offset like the others.
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_offset = 0;
          break;
        }
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        const int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        const bool colon = c.std == Std::kNumColonTZ || c.std == Std::kISO8601ColonTZ ||
                           c.std == Std::kNumColonSecondsTZ ||
                           c.std == Std::kISO8601ColonSecondsTZ;
        const bool short_tz = c.std == Std::kNumShortTZ || c.std == Std::kISO8601ShortTZ;
        const bool secs = c.std == Std::kNumSecondsTz || c.std == Std::kISO8601SecondsTZ ||
                          c.std == Std::kNumColonSecondsTZ ||
                          c.std == Std::kISO8601ColonSecondsTZ;
        int hh = 0, mm = 0, ss = 0;
        ok = GetDigits(value, 2, hh);
        if (ok && !short_tz) {
          if (colon) {
            ok = !value.empty() && value[0] == ':';
            if (ok) value.remove_prefix(1);
          }
          ok = ok && GetDigits(value, 2, mm);
          if (ok && secs) {
            if (colon) {
              ok = !value.empty() && value[0] == ':';
              if (ok) value.remove_prefix(1);
            }
            ok = ok && GetDigits(value, 2, ss);
          }
        }
        // The sign covers the whole sum: "-03:30" is -(10800 + 1800) = -12600, not -10800 + 1800.
        zone_offset = sign * (hh * 3600 + mm * 60 + ss);
        break;
      }
    }
    if (!ok) return bad(before, c.element);
  }
  // Applied after the loop because the marker may stand before the hour in the layout. 3 PM
  // becomes 15, 12 PM stays 12 and 12 AM becomes 0.
  if (pm == 1 && hour < 12) hour += 12;
  if (pm == 0 && hour == 12) hour = 0;
  // Only now are month and year both read, whatever their order in the layout, so 29 February can
  // be judged: 2024 passes, 2023 does not.
  if (day < 1 || day > DaysIn(month, year)) return range("day");
  const int64_t days = DaysFromCivil(year, month, day);
  // Local time minus its offset is UTC: 10:00 at +02:00, an offset of 7200, becomes 08:00.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - zone_offset;
  return secs * 1'000'000'000 + nsec;
}

}  // namespace fq::text::timelayout
