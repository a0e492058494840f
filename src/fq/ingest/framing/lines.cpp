#include "fq/ingest/framing/lines.h"

#include <chrono>

#include "fq/base/format.h"
#include "fq/text/timestamp/time_parser.h"

namespace fq::ingest::framing {

int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

LinesWithTimeStamps ConvertKeepingTimestamps(std::span<const ProcessorOutput> lines) {
  LinesWithTimeStamps out;
  out.Lines.reserve(lines.size());
  out.TimeStamp.reserve(lines.size());
  for (const ProcessorOutput& line : lines) {
    out.Lines.emplace_back(line.Log);
    out.TimeStamp.push_back(line.Timestamp ? UnixNanos(*line.Timestamp) : 0);
  }
  return out;
}

LinesWithTimeStamps ConvertBare(std::span<const ProcessorOutput> lines) {
  LinesWithTimeStamps out;
  out.Lines.reserve(lines.size());
  for (const ProcessorOutput& line : lines) out.Lines.emplace_back(line.Log);
  out.TimeStamp.assign(lines.size(), 0);
  return out;
}

std::string AccumulateResult(std::span<const ProcessorOutput> lines) {
  size_t size = 0;
  for (const ProcessorOutput& line : lines) size += line.Log.size() + 1;
  std::string out;
  out.reserve(size);
  for (const ProcessorOutput& line : lines) {
    if (line.Log.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(line.Log);
  }
  return out;
}

int64_t ParseMatchTime(const MatchWithTime& start, bool is_auto) {
  namespace ts = text::timestamp;
  if (start.converted) return *start.converted;
  std::optional<ts::TimestampLex> lex = start.lex;
  if (!lex && !is_auto) {
    // A pattern's match: find the catalogue's form inside it for the layouts to try.
    auto found = ts::ParseAnyV2(start.timestamp, true, true);
    if (!found.empty()) lex = std::move(found.front());
  }
  if (!lex || lex->MatchLayouts.empty()) return 0;
  auto parsed = ts::ParseTimestamp(*lex);
  if (!parsed) return 0;
  return parsed->UnixNano().value_or(0);
}

LinesWithTimeStamps FormatUpdateLines(std::vector<TimedText>&& entries) {
  LinesWithTimeStamps out;
  if (entries.empty()) return out;
  const int64_t first = entries.front().time.value_or(0);
  out.Lines.reserve(entries.size());
  out.TimeStamp.reserve(entries.size());
  for (TimedText& e : entries) {
    out.TimeStamp.push_back(e.time.value_or(first));
    out.Lines.push_back(std::move(e.text));
  }
  return out;
}

LinesWithTimeStamps Untimed(std::vector<TimedText>&& entries) {
  LinesWithTimeStamps out;
  out.Lines.reserve(entries.size());
  for (TimedText& e : entries) out.Lines.push_back(std::move(e.text));
  out.TimeStamp.assign(out.Lines.size(), 0);
  return out;
}

std::string RenderTime(WallTime t) {
  using namespace std::chrono;
  const int64_t nanos = UnixNanos(t);
  int64_t secs = nanos / 1'000'000'000;
  int64_t frac = nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const sys_days day = floor<days>(sys_seconds(seconds(secs)));
  const year_month_day ymd(day);
  const int64_t of_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            of_day / 3600, of_day / 60 % 60, of_day % 60);
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

namespace {

bool Digits(std::string_view text, size_t pos, size_t n, int* value) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

Result<WallTime> ParseContainerTime(std::string_view text) {
  using namespace std::chrono;
  const auto invalid = [&] {
    return Errorf("cannot parse %q as a container time (YYYY-MM-DDTHH:MM:SS[.fraction]Z)", text);
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || text[10] != 'T' || !Digits(text, 11, 2, &h) ||
      text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' || !Digits(text, 17, 2, &s)) {
    return invalid();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++n > 9) return invalid();
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (n == 0) return invalid();
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos + 1 != text.size() || text[pos] != 'Z') return invalid();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return invalid();
  const auto since = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s);
  return WallTime(duration_cast<WallTime::duration>(since) + nanoseconds(nanos));
}

}  // namespace fq::ingest::framing
