/*
 * Turns one syslog message into its parts, renders those parts back as a line of text, and cuts
 * messages out of a byte stream. NextFrame finds where a message ends, asking Splitter when no
 * length is given in front. ParseInPlace reads the priority, then goes to Parse5424 or Parse3164,
 * which fill a PartsView whose text points into the input; Parse copies that into a Parts that
 * owns its strings. Failures are reported in the result's `error`, and the fields read before one
 * stay set. Render and LineRenderer share RenderInto, so both write the same layout.
 */
#include "fq/ingest/net/syslog/parse.h"

#include <cctype>
#include <chrono>
#include <ctime>

#include "fq/base/format.h"

namespace fq::ingest::net::syslog {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds toward minus infinity, so that yoe stays within 0 to 399 for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The fields are local time and `offset` is seconds east of UTC, hence the subtraction: 10:00 at
// +7200 is stored as 08:00 UTC, with the offset kept for display. A second of 60 rolls into the
// next minute.
ZonedTime Civil(int y, int mo, int d, int h, int mi, int s, int32_t nanos, int offset) {
  const int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s - offset;
  return ZonedTime(secs, nanos, offset);
}

// Reads `n` digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t& pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return std::nullopt;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return v;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "<PRI>": 1 to 3 digits, at most 191.
bool ParsePriority(std::string_view s, size_t& pos, PartsView& p) {
  if (!Expect(s, pos, '<')) {
    p.error = "priority: expected '<'";
    return false;
  }
  int v = 0;
  size_t n = 0;
  // Stops after three digits, so a fourth one fails the test for '>' below.
  while (pos < s.size() && IsDigit(s[pos]) && n < 3) {
    v = v * 10 + (s[pos++] - '0');
    ++n;
  }
  if (n == 0 || !Expect(s, pos, '>') || v > 191) {
    p.error = "priority: expected 1 to 3 digits up to 191 and '>'";
    return false;
  }
  p.priority = v;
  // The priority is facility * 8 + severity: 34 gives facility 4 and severity 2.
  p.facility = v / 8;
  p.severity = v % 8;
  return true;
}

// Up to the next blank (or the end).
std::string_view Field(std::string_view s, size_t& pos) {
  size_t end = s.find(' ', pos);
  if (end == std::string_view::npos) end = s.size();
  std::string_view out = s.substr(pos, end - pos);
  pos = end;
  return out;
}

// RFC 3339 with at most 6 fraction digits (more are read and cut), "Z" or "+hh:mm".
std::optional<ZonedTime> ParseRfc3339(std::string_view s) {
  size_t pos = 0;
  auto y = Digits(s, pos, 4);
  if (!y || !Expect(s, pos, '-')) return std::nullopt;
  auto mo = Digits(s, pos, 2);
  if (!mo || !Expect(s, pos, '-')) return std::nullopt;
  auto d = Digits(s, pos, 2);
  if (!d || !Expect(s, pos, 'T')) return std::nullopt;
  auto h = Digits(s, pos, 2);
  if (!h || !Expect(s, pos, ':')) return std::nullopt;
  auto mi = Digits(s, pos, 2);
  if (!mi || !Expect(s, pos, ':')) return std::nullopt;
  auto sec = Digits(s, pos, 2);
  if (!sec) return std::nullopt;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Weight of the next fraction digit in nanoseconds: ".5" adds 5 * 100,000,000. It reaches 0
    // after nine digits, and later ones are read but add nothing.
    int32_t scale = 100'000'000;
    size_t n = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // The sign applies to hours and minutes together: "-05:30" becomes -(5 * 3600 + 30 * 60) =
    // -19800.
    const int sign = s[pos++] == '-' ? -1 : 1;
    auto oh = Digits(s, pos, 2);
    if (!oh || !Expect(s, pos, ':')) return std::nullopt;
    auto om = Digits(s, pos, 2);
    if (!om) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole time invalid. Seconds may be 60 to let a leap
  // second through.
  if (pos != s.size() || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *sec > 60) {
    return std::nullopt;
  }
  return Civil(*y, *mo, *d, *h, *mi, *sec, nanos, offset);
}

// Expects s[pos] to be the version digit and s[pos + 1] the blank, as ParseInPlace has checked;
// both are skipped without another look.
void Parse5424(std::string_view s, size_t pos, PartsView& p) {
  p.rfc5424 = true;
  p.version = s[pos] - '0';
  pos += 2;
  auto step = [&](const char* what) -> std::optional<std::string_view> {
    // A field that ended with the data leaves `pos` one past s.size() after the step over its
    // blank. That tells a message that stopped early from one with a trailing blank, where `pos`
    // equals s.size() and the field counts as empty.
    if (pos > s.size()) {
      p.error = Sprintf("%s: unexpected end of message", what);
      return std::nullopt;
    }
    std::string_view v = Field(s, pos);
    if (v.empty()) {
      p.error = Sprintf("%s: empty field", what);
      return std::nullopt;
    }
    ++pos;  // the blank
    return v;
  };
  auto ts = step("timestamp");
  if (!ts) return;
  // "-" leaves the timestamp unset, while the header fields after it keep "-" as their text.
  if (*ts != "-") {
    auto t = ParseRfc3339(*ts);
    if (!t) {
      p.error = Sprintf("timestamp: invalid time %q", *ts);
      return;
    }
    p.timestamp = t;
  }
  auto host = step("hostname");
  if (!host) return;
  p.hostname = *host;
  auto app = step("app_name");
  if (!app) return;
  p.app_name = *app;
  auto proc = step("proc_id");
  if (!proc) return;
  p.proc_id = *proc;
  auto msgid = step("msg_id");
  if (!msgid) return;
  p.msg_id = *msgid;
  // Structured data: "-" or [id param="value" ...]... with \" \] \\ escaped in values.
  if (pos >= s.size()) {
    p.error = "structured_data: unexpected end of message";
    return;
  }
  // Remembers where structured data begins, both to slice it out raw, brackets and escapes
  // included, and to notice that no element was read.
  const size_t sd_start = pos;
  if (s[pos] == '-') {
    ++pos;
  } else {
    // Elements follow each other without a blank, as in [a x="1"][b y="2"]; the first character
    // other than '[' ends the list.
    while (pos < s.size() && s[pos] == '[') {
      bool in_value = false;
      ++pos;
      for (; pos < s.size(); ++pos) {
        const char c = s[pos];
        // Quotes are tracked because a ']' inside a value does not close the element. A backslash
        // skips the character after it, so an escaped quote does not end the value.
        if (in_value) {
          if (c == '\\' && pos + 1 < s.size()) {
            ++pos;
          } else if (c == '"') {
            in_value = false;
          }
        } else if (c == '"') {
          in_value = true;
        } else if (c == ']') {
          break;
        }
      }
      if (pos >= s.size()) {
        p.error = "structured_data: unterminated element";
        return;
      }
      ++pos;  // ']'
    }
    if (pos == sd_start) {
      p.error = "structured_data: expected '-' or '['";
      return;
    }
  }
  p.structured_data = s.substr(sd_start, pos - sd_start);
  // The message part is optional: when the data ends here, `message` is set but empty rather than
  // unset.
  if (pos < s.size()) {
    if (s[pos] != ' ') {
      p.error = "structured_data: expected a blank after it";
      return;
    }
    ++pos;
  }
  std::string_view msg = s.substr(std::min(pos, s.size()));
  // A UTF-8 byte order mark in front of the text is not part of the message.
  if (msg.starts_with("\xEF\xBB\xBF")) msg.remove_prefix(3);
  p.message = msg;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss" (the day may be blank-padded).
std::optional<ZonedTime> ParseStamp(std::string_view s, size_t& pos, int year) {
  // The stamp is exactly 15 characters long, so this one check also covers the fixed-index reads
  // below.
  if (pos + 15 > s.size()) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(pos, 3) == kMonths[i]) month = i + 1;
  }
  if (month == 0 || s[pos + 3] != ' ') return std::nullopt;
  size_t at = pos + 4;
  int day = 0;
  // "Mar  2" has a blank in the tens place and gives day 2; "Mar 02" takes the branch below.
  if (s[at] == ' ' && IsDigit(s[at + 1])) {
    day = s[at + 1] - '0';
  } else if (IsDigit(s[at]) && IsDigit(s[at + 1])) {
    day = (s[at] - '0') * 10 + (s[at + 1] - '0');
  } else {
    return std::nullopt;
  }
  at += 2;
  if (!Expect(s, at, ' ')) return std::nullopt;
  auto h = Digits(s, at, 2);
  if (!h || !Expect(s, at, ':')) return std::nullopt;
  auto mi = Digits(s, at, 2);
  if (!mi || !Expect(s, at, ':')) return std::nullopt;
  auto sec = Digits(s, at, 2);
  if (!sec || day < 1 || day > 31 || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  // The caller's position moves only once the whole stamp has been accepted.
  pos = at;
  return Civil(year, month, day, *h, *mi, *sec, 0, 0);
}

void Parse3164(std::string_view s, size_t pos, PartsView& p, WallTime now) {
  // The stamp carries neither year nor zone: the year is taken from `now` in UTC, and the time
  // itself is read as UTC.
  const time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto ts = ParseStamp(s, pos, tm.tm_year + 1900);
  if (!ts) {
    p.error = "timestamp: expected 'Mmm dd hh:mm:ss'";
    return;
  }
  p.timestamp = ts;
  if (!Expect(s, pos, ' ')) {
    p.error = "hostname: expected a blank after the timestamp";
    return;
  }
  p.hostname = Field(s, pos);
  if (pos < s.size()) ++pos;
  // The tag runs to '[', ':' or a blank; a process id in brackets and the colon follow it.
  size_t end = pos;
  while (end < s.size() && s[end] != '[' && s[end] != ':' && s[end] != ' ') ++end;
  // For "su[12]: hi" `end` is at '[' and `rest` moves on to ':', giving tag "su" and content "hi";
  // the bracketed id goes into neither. An unclosed '[' keeps `rest` in place, so no colon is
  // found there and the text counts as untagged.
  size_t rest = end;
  if (rest < s.size() && s[rest] == '[') {
    auto close = s.find(']', rest);
    rest = close == std::string_view::npos ? rest : close + 1;
  }
  if (rest < s.size() && s[rest] == ':') {
    p.tag = s.substr(pos, end - pos);
    ++rest;
    if (rest < s.size() && s[rest] == ' ') ++rest;
    p.content = s.substr(rest);
  } else {
    // No tag: the whole rest is the content.
    p.tag = std::string_view();
    p.content = s.substr(pos);
  }
}

// Appends `v` in decimal, zero-padded to `width` digits.
void AppendPadded(std::string& out, int64_t v, int width) {
  // Sign, zero padding and digits are written back to front, then appended at once.
  char text[48];
  // 48 bytes hold the longest result: width is capped at 24 below, a 64-bit number has at most 20
  // digits, and the sign takes one more.
  char* end = text + sizeof(text);
  char* p = end;
  // Negating v + 1 rather than v avoids overflow for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  const int n = static_cast<int>(end - p);
  if (width > 24) width = 24;
  for (int i = n; i < width; ++i) *--p = '0';
  // The sign comes on top of the width: -5 at width 2 is "-05".
  if (v < 0) *--p = '-';
  out.append(p, static_cast<size_t>(end - p));
}

template <class T>
void Show(std::string& out, const std::optional<T>& v) {
  // An unset field shows as <nil>, whereas one that is set but empty shows as nothing.
  if (!v) {
    out.append(std::string_view("<nil>"));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    out += *v;
  } else {
    AppendPadded(out, static_cast<int64_t>(*v), 1);
  }
}

void AppendTime(std::string& out, const ZonedTime& t) {
  // Shifted by the offset, so that the UTC calendar arithmetic below yields local fields.
  const int64_t secs = t.unix_seconds + t.offset_seconds;
  const int64_t frac = t.nanos;
  std::tm tm{};
  // The calendar fields of the UTC day, without the C library's time zone lock; times beyond
  // the years 0-9999 take the C library's conversion.
  const int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  if (ymd.ok() && static_cast<int>(ymd.year()) >= 0 && static_cast<int>(ymd.year()) <= 9999) {
    const int64_t in_day = secs - day * 86400;
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(in_day / 3600);
    tm.tm_min = static_cast<int>(in_day % 3600 / 60);
    tm.tm_sec = static_cast<int>(in_day % 60);
  } else {
    const time_t tt = static_cast<time_t>(secs);
    gmtime_r(&tt, &tm);
  }
  AppendPadded(out, tm.tm_year + 1900, 4);
  out += '-';
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendPadded(out, tm.tm_mday, 2);
  out += ' ';
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
  if (frac > 0) {
    out += '.';
    const size_t at = out.size();
    // Padded to nine digits so that leading zeros survive, then stripped of trailing ones:
    // 50,000,000 ns becomes ".05". As `frac` is above 0, a nonzero digit remains.
    AppendPadded(out, frac, 9);
    while (out.size() > at && out.back() == '0') out.pop_back();
  }
  const int off = t.offset_seconds;
  // The sign is written apart from the hours because an offset of -1800 has 0 whole hours and
  // would lose it.
  std::string zone(1, off < 0 ? '-' : '+');
  AppendPadded(zone, std::abs(off) / 3600, 2);
  AppendPadded(zone, (std::abs(off) % 3600) / 60, 2);
  out += ' ';
  out += zone;
  out += ' ';
  // The zone stands twice, as number and as name; with no name known the number is repeated:
  // "+0000 UTC", but "+0530 +0530".
  out += off == 0 ? std::string_view("UTC") : std::string_view(zone);
}

}  // namespace

ZonedTime::ZonedTime(WallTime t, int offset_seconds) : offset_seconds(offset_seconds) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  unix_seconds = ns / 1'000'000'000;
  nanos = static_cast<int32_t>(ns % 1'000'000'000);
  // Keeps nanos within 0 to 999,999,999 for times before 1970: -1 ns becomes second -1 with nanos
  // 999,999,999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --unix_seconds;
  }
}

// The text in the result points into `message`, which must outlive it. Callers have to look at
// `error`, as a failed parse still returns the parts read so far.
PartsView ParseInPlace(std::string_view message, WallTime now) {
  PartsView p;
  size_t pos = 0;
  if (!ParsePriority(message, pos, p)) return p;
  // One digit and a blank after the priority mark RFC 5424, as in "<34>1 2024-..."; anything else,
  // such as "<34>Oct 11 ...", is read in the older format.
  if (pos + 1 < message.size() && IsDigit(message[pos]) && message[pos + 1] == ' ') {
    Parse5424(message, pos, p);
  } else {
    Parse3164(message, pos, p, now);
  }
  return p;
}

namespace {

// Own and View carry an unset field over as unset, not as empty text, because rendering tells the
// two apart.
std::optional<std::string> Own(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}
std::optional<std::string_view> View(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// The line of `p`; `time` writes the timestamp's text.
template <class WriteTime>
void RenderInto(const PartsView& p, std::string& out, WriteTime&& time) {
  // Grows the buffer once up front: the two long fields plus 128 bytes for labels and short
  // fields.
  out.reserve(out.size() + 128 + (p.message ? p.message->size() : 0) +
              (p.content ? p.content->size() : 0));
  out.append(std::string_view("timestamp:"));
  if (p.timestamp) {
    // The timestamp's writer is passed in so that LineRenderer can reuse text it has already
    // formatted.
    time(*p.timestamp);
  } else {
    out.append(std::string_view("<nil>"));
  }
  out.append(std::string_view(" hostname:"));
  Show(out, p.hostname);
  if (p.rfc5424) {
    out.append(std::string_view(" client:"));
    out += p.client;
  }
  out.append(std::string_view(" facility:"));
  Show(out, p.facility);
  out.append(std::string_view(" priority:"));
  Show(out, p.priority);
  out.append(std::string_view(" severity:"));
  Show(out, p.severity);
  if (p.rfc5424) {
    out.append(std::string_view(" app_name:"));
    Show(out, p.app_name);
    out.append(std::string_view(" message:"));
    Show(out, p.message);
    out.append(std::string_view(" structured_data:"));
    Show(out, p.structured_data);
  } else {
    out.append(std::string_view(" tag:"));
    Show(out, p.tag);
    out.append(std::string_view(" content:"));
    Show(out, p.content);
  }
  out += '\n';
}

}  // namespace

// Copies the text fields, so the result stays valid after `message` is gone.
Parts Parse(std::string_view message, WallTime now) {
  const PartsView v = ParseInPlace(message, now);
  Parts p;
  p.rfc5424 = v.rfc5424;
  p.priority = v.priority;
  p.facility = v.facility;
  p.severity = v.severity;
  p.version = v.version;
  p.timestamp = v.timestamp;
  p.hostname = Own(v.hostname);
  p.app_name = Own(v.app_name);
  p.proc_id = Own(v.proc_id);
  p.msg_id = Own(v.msg_id);
  p.structured_data = Own(v.structured_data);
  p.message = Own(v.message);
  p.tag = Own(v.tag);
  p.content = Own(v.content);
  p.client = std::string(v.client);
  p.tls_peer = std::string(v.tls_peer);
  p.error = v.error;
  return p;
}

std::string FormatTime(const ZonedTime& t) {
  std::string out;
  AppendTime(out, t);
  return out;
}

std::string Render(const Parts& p) {
  // A view over `p`, used only during this call, lets owned parts go through the same RenderInto
  // without copying their text.
  PartsView v;
  v.rfc5424 = p.rfc5424;
  v.priority = p.priority;
  v.facility = p.facility;
  v.severity = p.severity;
  v.version = p.version;
  v.timestamp = p.timestamp;
  v.hostname = View(p.hostname);
  v.app_name = View(p.app_name);
  v.proc_id = View(p.proc_id);
  v.msg_id = View(p.msg_id);
  v.structured_data = View(p.structured_data);
  v.message = View(p.message);
  v.tag = View(p.tag);
  v.content = View(p.content);
  v.client = p.client;
  v.tls_peer = p.tls_peer;
  std::string out;
  RenderInto(v, out, [&](const ZonedTime& t) { AppendTime(out, t); });
  return out;
}

void LineRenderer::Append(const PartsView& parts, std::string& out) {
  RenderInto(parts, out, [&](const ZonedTime& t) {
    // Successive lines with an equal time reuse the text formatted for the first. This cache is
    // written without a lock, so concurrent calls on one renderer need their own synchronisation.
    if (!last_time_ || *last_time_ != t) {
      last_text_.clear();
      AppendTime(last_text_, t);
      last_time_ = t;
    }
    out += last_text_;
  });
}

std::optional<Splitter::Token> Splitter::Next(std::string_view data, bool at_end) const {
  if (data.empty()) return std::nullopt;
  if (pattern_) {
    auto match = pattern_->Find(data);
    if (!match) return std::nullopt;
    // The token ends right after the match's first byte, whatever the match's length: a match at
    // index 5 gives length 6 and consumed 6.
    const size_t s = static_cast<size_t>(match->data() - data.data());
    return Token{s + 1, s + 1};
  }
  auto nl = data.find('\n');
  if (nl == std::string_view::npos) {
    // Without a newline the rest counts as a message only once the stream has ended.
    if (!at_end) return std::nullopt;
    return Token{data.size(), data.size()};
  }
  size_t len = nl;
  // "ab\r\n" gives length 2 but consumed 4: the line ending is left out of the message yet still
  // skipped.
  if (len > 0 && data[len - 1] == '\r') --len;
  return Token{len, nl + 1};
}

// A frame's message points into `data`, so it has to be used before the consumed bytes are
// discarded. Returning `f` with its status untouched means that no complete frame is there yet.
Frame NextFrame(std::string_view data, bool at_end, const Splitter& splitter, size_t max_bytes) {
  Frame f;
  auto refuse = [&](std::string why, bool over_limit) {
    f.status = Frame::Status::kRefused;
    f.refusal = std::move(why);
    f.over_limit = over_limit;
    return f;
  };
  if (data.empty()) return f;
  // The form is chosen anew for each frame: a leading digit means a length in front, anything else
  // a delimited message.
  if (IsDigit(data[0])) {
    size_t sp = 0;
    while (sp < data.size() && sp <= kMaxLengthDigits && IsDigit(data[sp])) ++sp;
    // The length may go on in the next read, so digits running up to the end of the data are no
    // error until the stream ends.
    if (sp == data.size() && !at_end) return f;
    // The scan above takes one digit more than allowed, which is how a length with too many digits
    // shows here.
    if (sp > kMaxLengthDigits || sp == data.size() || data[sp] != ' ') {
      return refuse("malformed octet-counted frame length", false);
    }
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) len = len * 10 + static_cast<size_t>(data[i] - '0');
    // Checked before waiting for the body, so an oversized frame is refused on its length alone
    // instead of being buffered.
    if (len > max_bytes) return refuse(Sprintf("frame of %d bytes exceeds %d bytes", len, max_bytes), true);
    // `sp` is the index of the blank, so the subtraction cannot wrap. "5 hello" has sp 1 and 5
    // bytes after the blank, which gives message "hello" and consumed 7.
    if (data.size() - sp - 1 < len) {
      if (at_end) return refuse("octet-counted frame cut short at the end of the stream", false);
      return f;
    }
    f.status = Frame::Status::kFrame;
    f.message = data.substr(sp + 1, len);
    f.consumed = sp + 1 + len;
    return f;
  }
  auto token = splitter.Next(data, at_end);
  if (!token) {
    // Bounds how much a sender can pile up without ever ending a message.
    if (data.size() > max_bytes) return refuse(Sprintf("message exceeds %d bytes", max_bytes), true);
    return f;
  }
  if (token->length > max_bytes) return refuse(Sprintf("message exceeds %d bytes", max_bytes), true);
  f.status = Frame::Status::kFrame;
  f.message = data.substr(0, token->length);
  f.consumed = token->consumed;
  return f;
}

}  // namespace fq::ingest::net::syslog
