/*
 * Turns timestamp text into UTC seconds, nanoseconds, an offset and a zone name by walking a
 * layout string and the text side by side. ParseTimestamp trims a lexer match and tries its
 * layouts in order until one parses. ParseTime takes one layout piece at a time from NextPiece and
 * cuts the matching part off the front of the text, mostly through small readers that advance the
 * view on success and leave it alone on failure. The fields gather in locals and are combined only
 * after both strings are used up, because day limits, the AM/PM shift and the offset each depend
 * on several fields.
 */
#include "fq/text/timestamp/time_parser.h"

#include <array>
#include <cctype>
#include <ctime>
#include <limits>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/text/timestamp/pattern_table.h"

namespace fq::text::timestamp {
namespace {

enum class Element {
  kLiteral,
  kSpace,
  kYear4,
  kYear2,
  kMonthFull,
  kMonthAbbr,
  kMonthNumber,
  kWeekdayFull,
  kWeekdayAbbr,
  kDay,
  kHour24,
  kHour12,
  kMinute,
  kSecond,
  kFraction,
  kOffset4,
  kOffset2,
  kOffsetColon,
  kZone,
  kMarkerUpper,
  kMarkerLower,
};

// The view points into the layout, and its size is how far ParseTime advances, so a piece must
// never be empty or the loop there would not end.
struct Piece {
  Element kind;
  std::string_view text;  // spelling in the layout
};

// Order is free because NextPiece keeps the longest match. The array size must equal the number of
// entries: a surplus slot would hold an empty spelling, which matches everything and yields a
// zero-length piece.
constexpr std::array<std::pair<std::string_view, Element>, 19> kElements{{
    {"yyyy", Element::kYear4},      {"yy", Element::kYear2},       {"MMMM", Element::kMonthFull},
    {"MMM", Element::kMonthAbbr},   {"MM", Element::kMonthNumber}, {"dddd", Element::kWeekdayFull},
    {"ddd", Element::kWeekdayAbbr}, {"dd", Element::kDay},         {"HH", Element::kHour24},
    {"hh", Element::kHour12},       {"mm", Element::kMinute},      {"ss", Element::kSecond},
    {"ZZZZ", Element::kOffset4},    {"ZZZ", Element::kOffset2},    {"Z:Z", Element::kOffsetColon},
    {"zzzz", Element::kZone},       {"zzz", Element::kZone},       {"PM", Element::kMarkerUpper},
    {"pm", Element::kMarkerLower},
}};

// Needs a non-empty layout, since it reads the first character unchecked.
Piece NextPiece(std::string_view layout) {
  if (layout[0] == ' ') return {Element::kSpace, layout.substr(0, 1)};
  // The piece keeps the dot, so ".000" has size 4 and stands for three digits.
  if (layout[0] == '.' && layout.size() > 1 && layout[1] == '0') {
    size_t n = 1;
    while (n < layout.size() && layout[n] == '0') ++n;
    return {Element::kFraction, layout.substr(0, n)};
  }
  // Without this case the ".00" inside a reading such as "m=+0.002" would be taken for a fraction
  // field.
  if (layout.starts_with("m=")) {
    // A refined monotonic reading is literal text.
    size_t n = 2;
    while (n < layout.size() && (ascii::IsDigit(layout[n]) || layout[n] == '+' ||
                                 layout[n] == '-' || layout[n] == '.')) {
      ++n;
    }
    return {Element::kLiteral, layout.substr(0, n)};
  }
  // A character that starts no known spelling, such as '-' or 'T', stays a one-character literal.
  // Longer spellings replace shorter ones, so "MMMM" is not read as "MM" twice.
  Piece best{Element::kLiteral, layout.substr(0, 1)};
  for (const auto& [spelling, kind] : kElements) {
    if (layout.starts_with(spelling) &&
        (best.kind == Element::kLiteral || spelling.size() > best.text.size())) {
      best = {kind, layout.substr(0, spelling.size())};
    }
  }
  return best;
}

// One or two digits, two whenever two follow.
std::optional<int> SmallNumber(std::string_view& text) {
  if (text.empty() || !ascii::IsDigit(text[0])) return std::nullopt;
  int value = text[0] - '0';
  size_t n = 1;
  if (text.size() > 1 && ascii::IsDigit(text[1])) {
    value = value * 10 + (text[1] - '0');
    n = 2;
  }
  text.remove_prefix(n);
  return value;
}

std::optional<int> FixedNumber(std::string_view& text, size_t width) {
  if (text.size() < width) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    if (!ascii::IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return value;
}

// Index of the name that `text` starts with, in any letter case; the name is consumed.
std::optional<int> Name(std::string_view& text, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (text.size() >= names[i].size() &&
        ascii::EqualFold(text.substr(0, names[i].size()), names[i])) {
      text.remove_prefix(names[i].size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// A sign and an hour number of at most 12; returns its length, 0 when there is none.
size_t SignedHour(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return 0;
  size_t n = 1;
  int value = 0;
  // Reads two digits at most. "+5" gives length 2 and "+12" gives 3, but "+13" gives 0 and does
  // not fall back to "+1".
  while (n < text.size() && n < 3 && ascii::IsDigit(text[n]))
    value = value * 10 + (text[n++] - '0');
  if (n == 1 || value > 12) return 0;
  return n;
}

// Length of the zone abbreviation `text` starts with, 0 when none.
size_t ZoneLength(std::string_view text) {
  if (text.size() < 3) return 0;
  // These contain a lowercase letter, so the count of capitals below would miss them.
  if (text.starts_with("ChST") || text.starts_with("MeST")) return 4;
  // "GMT+3" gives 5. For "GMT+13" the hour is refused, so the length is 3 and "+13" stays in the
  // text.
  if (text.starts_with("GMT")) return 3 + SignedHour(text.substr(3));
  if (text[0] == '+' || text[0] == '-') return SignedHour(text);
  // Counting up to six lets a longer run of capitals reach the default case instead of passing as
  // a five-letter zone.
  size_t upper = 0;
  while (upper < 6 && upper < text.size() && text[upper] >= 'A' && text[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return text[3] == 'T' || text.starts_with("WITA") ? 4 : 0;
    case 5:
      return text[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table directly; ParseTime has returned a range
// error before this for other values.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so the year within the 400-year era stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and the day within it 135080; 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> ParsedTime::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (unix_seconds > kMax || unix_seconds < -kMax) return std::nullopt;
  // Nanoseconds count forward even before 1970: -1 second with 250,000,000 nanos gives
  // -750,000,000.
  return unix_seconds * 1'000'000'000 + nanos;
}

std::optional<int32_t> LocalZoneOffset(std::string_view abbreviation, int64_t unix_seconds) {
  constexpr int64_t kHalfYear = 182 * 86400;
  // Looking half a year to either side finds the abbreviation of the other season, for example a
  // summer name on a winter date. The given moment goes first, so its own offset wins.
  for (int64_t probe : {unix_seconds, unix_seconds - kHalfYear, unix_seconds + kHalfYear}) {
    auto t = static_cast<std::time_t>(probe);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) continue;
    if (abbreviation == tm.tm_zone) return static_cast<int32_t>(tm.tm_gmtoff);
  }
  return std::nullopt;
}

Result<ParsedTime> ParseTime(std::string_view layout, std::string_view text,
                             const ZoneLookup& local) {
  const std::string_view original = text;
  int64_t year = 0;
  // Fields the layout lacks keep these defaults. Year 0 counts as a leap year, so February 29
  // passes when no year is given.
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  std::optional<int32_t> offset;
  std::string_view zone;
  std::optional<bool> pm;
  std::string_view range_error;

  std::string_view rest_layout = layout;
  while (!rest_layout.empty()) {
    const Piece piece = NextPiece(rest_layout);
    rest_layout.remove_prefix(piece.text.size());
    // Kept for the error message, because some cases consume part of the text before they fail.
    const std::string_view before = text;
    bool ok = true;
    switch (piece.kind) {
      case Element::kLiteral:
        ok = text.starts_with(piece.text);
        if (ok) text.remove_prefix(piece.text.size());
        break;
      case Element::kSpace:
        // One layout space takes a whole run of spaces, so a day padded with a space still parses.
        ok = text.starts_with(' ');
        while (text.starts_with(' ')) text.remove_prefix(1);
        break;
      case Element::kYear4: {
        auto v = FixedNumber(text, 4);
        ok = v.has_value();
        if (ok) year = *v;
        break;
      }
      case Element::kYear2: {
        auto v = FixedNumber(text, 2);
        ok = v.has_value();
        // 68 becomes 2068 and 69 becomes 1969.
        if (ok) year = *v < 69 ? 2000 + *v : 1900 + *v;
        break;
      }
      case Element::kMonthFull:
      case Element::kMonthAbbr: {
        auto v =
            Name(text, piece.kind == Element::kMonthFull ? MonthNames() : MonthAbbreviations());
        ok = v.has_value();
        if (ok) month = *v + 1;
        break;
      }
      case Element::kWeekdayFull:
      case Element::kWeekdayAbbr:
        // The weekday must be a known name, but it is not compared with the date.
        ok = Name(text,
                  piece.kind == Element::kWeekdayFull ? WeekdayNames() : WeekdayAbbreviations())
                 .has_value();
        break;
      case Element::kMonthNumber:
      case Element::kDay:
      case Element::kHour24:
      case Element::kHour12:
      case Element::kMinute:
      case Element::kSecond: {
        auto v = SmallNumber(text);
        ok = v.has_value();
        if (!ok) break;
        switch (piece.kind) {
          case Element::kMonthNumber:
            month = *v;
            if (month < 1 || month > 12) range_error = "month";
            break;
          case Element::kDay:
            day = *v;
            // A coarse limit only; the month and year may not be read yet, so the exact check
            // follows the loop.
            if (day < 1 || day > 31) range_error = "day";
            break;
          case Element::kHour24:
            hour = *v;
            if (hour > 23) range_error = "hour";
            break;
          case Element::kHour12:
            hour = *v;
            if (hour > 12) range_error = "hour";
            break;
          case Element::kMinute:
            minute = *v;
            if (minute > 59) range_error = "minute";
            break;
          default:
            second = *v;
            if (second > 59) range_error = "second";
            break;
        }
        break;
      }
      case Element::kFraction: {
        const size_t digits = piece.text.size() - 1;
        // A comma is accepted for the dot, and the text must hold as many digits as the layout has
        // zeros.
        ok = !text.empty() && (text[0] == '.' || text[0] == ',') && text.size() > digits;
        if (!ok) break;
        std::string_view field = text.substr(1, digits);
        int64_t value = 0;
        for (size_t i = 0; i < field.size() && ok; ++i) {
          ok = ascii::IsDigit(field[i]);
          // Digits past the ninth are checked but dropped, which keeps the value within
          // nanoseconds.
          if (i < 9) value = value * 10 + (field[i] - '0');
        }
        if (!ok) break;
        // Scales short fractions up: ".123" gives 123, then six multiplications make 123,000,000.
        for (size_t i = digits; i < 9; ++i) value *= 10;
        nanos = static_cast<int32_t>(value);
        text.remove_prefix(digits + 1);
        break;
      }
      case Element::kOffset4:
      case Element::kOffset2:
      case Element::kOffsetColon: {
        ok = !text.empty() && (text[0] == '+' || text[0] == '-');
        if (!ok) break;
        const int sign = text[0] == '-' ? -1 : 1;
        text.remove_prefix(1);
        auto hh = FixedNumber(text, 2);
        // Starts at zero so that the hour-only form passes the joint check below.
        std::optional<int> mm = 0;
        if (hh && piece.kind == Element::kOffsetColon) {
          ok = text.starts_with(':');
          if (ok) text.remove_prefix(1);
        }
        if (ok && hh && piece.kind != Element::kOffset2) mm = FixedNumber(text, 2);
        ok = ok && hh && mm;
        if (!ok) break;
        if (*hh > 24) range_error = "time zone offset hour";
        if (*mm > 60) range_error = "time zone offset minute";
        // "-0730" gives -(7 * 3600 + 30 * 60), or -27000.
        offset = sign * (*hh * 3600 + *mm * 60);
        break;
      }
      case Element::kZone: {
        if (text.starts_with("UTC")) {
          zone = text.substr(0, 3);
        } else {
          size_t n = ZoneLength(text);
          ok = n > 0;
          zone = text.substr(0, n);
        }
        text.remove_prefix(zone.size());
        break;
      }
      case Element::kMarkerUpper:
      case Element::kMarkerLower: {
        const bool upper = piece.kind == Element::kMarkerUpper;
        std::string_view mark = text.substr(0, std::min<size_t>(2, text.size()));
        // The marker's case must match the layout: "PM" accepts "AM" and "PM" but not "pm".
        if (mark == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (mark == (upper ? "AM" : "am")) {
          pm = false;
        } else {
          ok = false;
        }
        if (ok) text.remove_prefix(2);
        break;
      }
    }
    if (!ok) {
      return Errorf("parsing time %q as %q: cannot parse %q as %q", original, layout, before,
                    piece.text);
    }
    if (!range_error.empty()) {
      return Errorf("parsing time %q: %s out of range", original, range_error);
    }
  }
  if (!text.empty()) return Errorf("parsing time %q: extra text: %q", original, text);
  if (day > DaysIn(month, year)) return Errorf("parsing time %q: day out of range", original);
  // Applied after the loop since the marker may come before the hour. 3 PM becomes 15, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pm.has_value()) {
    if (*pm && hour < 12) hour += 12;
    if (!*pm && hour == 12) hour = 0;
  }

  // Clock time counted as if it were UTC; the offset is taken off at the end.
  const int64_t wall =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  ParsedTime t;
  t.nanos = nanos;
  t.zone = std::string(zone);
  // The order sets precedence: the name UTC beats a numeric offset, and a numeric offset beats any
  // other name. With "-0700 MST" the offset is -25200 and MST is only a label.
  if (zone == "UTC") {
    t.offset_seconds = 0;
  } else if (offset) {
    t.offset_seconds = *offset;
  } else if (zone.starts_with("GMT") && zone.size() > 3) {
    int hours = 0;
    // Skips "GMT" and the sign, leaving one or two digits as SignedHour ensured; "GMT+3" gives
    // 10800.
    for (char c : zone.substr(4)) hours = hours * 10 + (c - '0');
    t.offset_seconds = (zone[3] == '-' ? -hours : hours) * 3600;
  } else if (!zone.empty()) {
    // The lookup receives clock time, not a true UTC instant. An unknown name, or no lookup,
    // counts as offset 0, though the name is kept in the result.
    t.offset_seconds = local ? local(zone, wall).value_or(0) : 0;
  }
  t.unix_seconds = wall - t.offset_seconds;
  return t;
}

Result<ParsedTime> ParseTimestamp(const TimestampLex& lex, const ZoneLookup& local) {
  std::string_view text = lex.Match;
  // Tested before the single dash, which would otherwise leave the second one in the text.
  if (text.starts_with("--")) {
    text.remove_prefix(2);
  } else if (text.starts_with("-") || text.starts_with("[")) {
    text.remove_prefix(1);
  }
  // The size comparison is true only if a prefix was removed, so "[ 2024" loses its space but a
  // match that begins with a space keeps it.
  if (!text.empty() && text.size() < lex.Match.size() &&
      (text[0] == ' ' || (text[0] >= 0x09 && text[0] <= 0x0D))) {
    text.remove_prefix(1);
  }
  if (lex.MatchLayouts.empty()) {
    return Errorf("parsing time %q: no layout for %q", text, lex.matchIndex);
  }
  Result<ParsedTime> last = Errorf("parsing time %q: no layout", text);
  // Layout order matters when several fit. If none does, the caller gets the error of the last one
  // tried.
  for (const std::string& layout : lex.MatchLayouts) {
    last = ParseTime(layout, text, local);
    if (last) return last;
  }
  return last;
}

}  // namespace fq::text::timestamp
