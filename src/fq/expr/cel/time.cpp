/*
 * Converts CEL timestamp and duration texts to and from signed nanosecond counts, and splits a
 * timestamp into calendar fields for a zone. The two day-count helpers carry the date arithmetic
 * for parsing, formatting and ToCivil, so they must stay exact inverses. Zone names go through
 * LoadZone, which parses a zone file with ParseTzif and keeps the result in a process-wide cache
 * behind a mutex. Malformed text comes back as an error result.
 */
#include "fq/expr/cel/time.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "fq/base/ascii.h"

namespace fq::expr::cel {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so a leap day falls at its very end and needs no special case.
  // January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months counted from March follow a pattern of 153 days per five months. 1 January 1970 becomes
  // month 10 of 1969, giving doy 306, doe 135080 and, with era 4, a result of 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; without these corrections the last days of a
  // cycle would land in the following year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table directly; ParseTimestamp tests the month before
  // it calls this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

// Parses "+05:00", "-0130", "+5" style offsets into seconds.
bool ParseOffset(std::string_view z, int64_t& seconds) {
  if (z.empty() || (z[0] != '+' && z[0] != '-')) return false;
  int sign = z[0] == '-' ? -1 : 1;
  std::string_view rest = z.substr(1);
  int h = 0, m = 0;
  // The length alone picks the form: "+5" is 5 hours (18000) and "-0130" is -(3600 + 1800) =
  // -5400. Three digits, as in "+530", are refused.
  if (rest.size() == 5 && rest[2] == ':') {
    if (!Digits(rest, 0, 2, h) || !Digits(rest, 3, 2, m)) return false;
  } else if (rest.size() == 4) {
    if (!Digits(rest, 0, 2, h) || !Digits(rest, 2, 2, m)) return false;
  } else if (rest.size() == 2 || rest.size() == 1) {
    if (!Digits(rest, 0, rest.size(), h)) return false;
  } else {
    return false;
  }
  if (h > 23 || m > 59) return false;
  // Written only on success, so ToCivil can try the next parser with the same variable.
  seconds = sign * (h * 3600 + m * 60);
  return true;
}

// A fixed offset written without its sign, "HH:MM", is east of UTC.
bool ParseUnsignedOffset(std::string_view z, int64_t& seconds) {
  int h = 0, m = 0;
  if (z.size() != 5 || z[2] != ':' || !Digits(z, 0, 2, h) || !Digits(z, 3, 2, m)) return false;
  if (h > 23 || m > 59) return false;
  seconds = h * 3600 + m * 60;
  return true;
}

// A zone of the system's zone database: the UTC offsets in force from each transition on.
struct Zone {
  std::vector<int64_t> transitions;  // seconds since the epoch, ascending
  std::vector<int32_t> offsets;      // offset after each transition
  int32_t initial = 0;               // offset before the first transition
};

uint64_t ReadBE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::shared_ptr<const Zone> ParseTzif(const std::string& data) {
  auto header = [&](size_t at, uint32_t(&c)[6]) {
    if (data.size() < at + 44 || data.compare(at, 4, "TZif") != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + 20);
    for (int i = 0; i < 6; ++i) c[i] = static_cast<uint32_t>(ReadBE(p + 4 * i, 4));
    return true;
  };
  uint32_t c[6];  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  if (!header(0, c)) return nullptr;
  size_t at = 0;
  int tsize = 4;
  if (data[4] >= '2') {
    // Files of version 2 and later repeat the data with 8-byte times after the version 1 block.
    // This is the size of that first block, where a transition takes 4 time bytes and 1 index
    // byte, hence the 5.
    size_t v1 = 44 + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!header(v1, c)) return nullptr;
    at = v1;
    tsize = 8;
  }
  size_t body = at + 44;
  // Covers the arrays read below: times, type indexes and 6-byte type records. At least one type
  // must exist because type 0 supplies the initial offset.
  size_t need = body + c[3] * (tsize + 1) + c[4] * 6;
  if (data.size() < need || c[4] == 0) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + body);
  const unsigned char* idx = p + c[3] * tsize;
  const unsigned char* types = idx + c[3];
  auto zone = std::make_shared<Zone>();
  auto type_off = [&](uint32_t t) {
    return static_cast<int32_t>(static_cast<uint32_t>(ReadBE(types + 6 * t, 4)));
  };
  for (uint32_t i = 0; i < c[3]; ++i) {
    uint64_t raw = ReadBE(p + i * tsize, tsize);
    // A 4-byte time goes through int32_t so that one before 1970 keeps its sign when widened.
    int64_t t = tsize == 8 ? static_cast<int64_t>(raw) : static_cast<int32_t>(raw);
    uint32_t ti = idx[i];
    if (ti >= c[4]) return nullptr;
    zone->transitions.push_back(t);
    zone->offsets.push_back(type_off(ti));
  }
  zone->initial = type_off(0);
  return zone;
}

Result<std::shared_ptr<const Zone>> LoadZone(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache;
  // The name becomes part of a file path, so absolute paths, parent steps and characters outside
  // the set below are refused before the cache or disk is touched.
  bool ok = !name.empty() && name.size() < 128 && name[0] != '/' &&
            name.find("..") == std::string_view::npos;
  for (char ch : name) {
    if (!(ascii::IsAlnum(ch) || ch == '/' || ch == '_' || ch == '-' || ch == '+')) {
      ok = false;
    }
  }
  if (!ok) return Errorf("unknown time zone %s", name);
  // Held through the file read, so threads asking for the same new zone load it once. Failures are
  // not cached and are tried again on the next call.
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  if (!in) return Errorf("unknown time zone %s", name);
  std::ostringstream buf;
  buf << in.rdbuf();
  auto zone = ParseTzif(buf.str());
  if (!zone) return Errorf("unknown time zone %s", name);
  cache.emplace(std::string(name), zone);
  return zone;
}

}  // namespace

Result<Nanos> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Errorf("timestamp parsing error: %q is not an RFC 3339 time", s); };
  int y, mo, d, h, mi, se;
  // The size test must come before the first direct index: 20 characters cover the fixed fields,
  // which end at index 18, and at least one zone character.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded. The loop further down scales
      // short fractions, so ".5" becomes 500000000.
      if (digits < 9) frac = frac * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() != 6 || zone[3] != ':' || !ParseOffset(zone, offset)) {
    return bad();
  }
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  Nanos ns = Nanos(secs) * kNanosPerSecond + frac;
  // Tested after the offset is applied, so 0001-01-01T00:00:00+01:00 fails although its written
  // date is in range.
  if (ns < kMinTimestamp || ns > kMaxTimestamp) return Errorf("timestamp %q out of range", s);
  return ns;
}

std::string FormatTimestamp(Nanos ns) {
  Nanos secs = ns / kNanosPerSecond;
  Nanos frac = ns % kNanosPerSecond;
  // Division truncates toward zero, so a time before 1970 borrows a second: -1 ns becomes second
  // -1 with fraction 999999999.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  int64_t s = static_cast<int64_t>(secs);
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  std::string out = Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2) + "T" + Pad(rem / 3600, 2) + ":" +
                    Pad(rem / 60 % 60, 2) + ":" + Pad(rem % 60, 2);
  if (frac != 0) {
    std::string f = Pad(static_cast<int64_t>(frac), 9);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Result<Nanos> ParseDurationText(std::string_view text) {
  auto bad = [&] { return Errorf("invalid duration %q", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return bad();
  // The magnitude may reach 2^63 only for a negative duration.
  const Nanos limit = neg ? -kMinDuration : kMaxDuration;
  auto out_of_range = [&] { return Errorf("invalid duration %q: out of range", text); };
  Nanos total = 0;
  while (!s.empty()) {
    Nanos whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      if (whole > limit) return out_of_range();
      ++i;
      any = true;
    }
    Nanos frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Keeps 18 fraction digits and skips the rest, which bounds frac * mult below.
        if (scale < Nanos(1'000'000'000'000'000'000)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    // A unit runs to the next digit or point, so "1h2m3.5s" splits into h, m and s parts. Parts
    // may come in any order and simply add up.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    Nanos mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = kNanosPerSecond;
    else if (unit == "m")
      mult = 60 * kNanosPerSecond;
    else if (unit == "h")
      mult = 3600 * kNanosPerSecond;
    else
      return bad();
    // "1.5h" adds 3600 s plus 5 * 3600 s / 10, or 5400 s in total. Anything below a nanosecond is
    // cut off.
    total += whole * mult + frac * mult / scale;
    if (total > limit) return out_of_range();
    s.remove_prefix(u);
  }
  return neg ? -total : total;
}

std::string FormatDurationText(Nanos ns) {
  std::string out;
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  out += std::to_string(static_cast<int64_t>(ns / kNanosPerSecond));
  int64_t frac = static_cast<int64_t>(ns % kNanosPerSecond);
  if (frac != 0) {
    std::string f = Pad(frac, 9);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

Result<CivilTime> ToCivil(Nanos ts, std::string_view zone) {
  Nanos secs = ts / kNanosPerSecond;
  Nanos frac = ts % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  int64_t s = static_cast<int64_t>(secs);
  int64_t offset = 0;
  // Tried in order: UTC, signed offset, unsigned offset, then the zone database. An offset parser
  // that matches has already set offset inside the condition, so its branch stays empty.
  if (zone.empty() || zone == "UTC" || zone == "Z") {
    offset = 0;
  } else if (ParseOffset(zone, offset) || ParseUnsignedOffset(zone, offset)) {
  } else {
    auto z = LoadZone(zone);
    if (!z) return z.error();
    const Zone& tz = **z;
    // Finds the first transition later than s; the entry before it is in force. With transitions
    // at 100 and 200, s = 100 already uses the first offset and s = 99 uses initial.
    auto it = std::upper_bound(tz.transitions.begin(), tz.transitions.end(), s);
    offset =
        it == tz.transitions.begin() ? tz.initial : tz.offsets[it - tz.transitions.begin() - 1];
  }
  s += offset;
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = static_cast<int64_t>(frac);
  // Adding 11 gives 4 for day 0 and keeps the sum positive for earlier days: day -1 gives 10 % 7 =
  // 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
  return c;
}

}  // namespace fq::expr::cel
