/*
 * Turns split lines into results and converts times between text and Unix nanoseconds.
 * ResultBuilder keeps one text entry and one time entry per result, with copied text gathered in
 * an arena. Because the arena can move while it grows, those entries hold only offsets until
 * Finish hands the arena to the result and makes the views. Finish also fills in missing times and
 * leaves the builder empty for the next use.
 */
#include "fq/ingest/framing/lines.h"

#include <algorithm>
#include <chrono>

#include "fq/base/format.h"
#include "fq/text/timestamp/time_parser.h"

namespace fq::ingest::framing {

// A signed 64-bit count of nanoseconds reaches roughly from the year 1677 to 2262; times outside
// that range do not fit.
int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Keeps the capacity of all four vectors, so a builder reused for the next chunk need not allocate
// again.
void ResultBuilder::Clear() {
  lines_.clear();
  times_.clear();
  in_arena_.clear();
  arena_.clear();
}

void ResultBuilder::Release() {
  // Swapping with an empty temporary frees the memory, which clear() would keep.
  std::vector<std::string_view>().swap(lines_);
  std::vector<int64_t>().swap(times_);
  std::vector<Placed>().swap(in_arena_);
  std::vector<char>().swap(arena_);
}

void ResultBuilder::Reserve(size_t n) {
  lines_.reserve(lines_.size() + n);
  times_.reserve(times_.size() + n);
}

void ResultBuilder::AddView(std::string_view text, std::optional<int64_t> time) {
  lines_.push_back(text);
  // kNoTime marks an entry whose time Finish fills in. A caller that passes 0 has set a time, and
  // it stays 0.
  times_.push_back(time.value_or(kNoTime));
}

void ResultBuilder::AddCopy(std::string_view text, std::optional<int64_t> time) {
  // Noted before the append, while arena_.size() is still the start of this text: with 2 bytes in
  // the arena, "cde" is placed at offset 2 with size 3. The text must not itself point into the
  // arena, as the insert may move it.
  in_arena_.push_back({lines_.size(), arena_.size(), text.size()});
  lines_.emplace_back();
  times_.push_back(time.value_or(kNoTime));
  arena_.insert(arena_.end(), text.begin(), text.end());
}

void ResultBuilder::AddJoined(std::span<const ProcessorOutput> lines, std::optional<int64_t> time) {
  const size_t start = arena_.size();
  size_t size = 0;
  // An upper bound, one separator per line; skipped empty lines and the missing last separator
  // make the real text shorter.
  for (const ProcessorOutput& line : lines) size += line.Log.size() + 1;
  if (arena_.capacity() < start + size) {
    // Reserving just the needed size could reallocate for every record; at least doubling keeps
    // the copying in proportion to the text written.
    arena_.reserve(std::max(start + size, 2 * arena_.capacity()));
  }
  for (const ProcessorOutput& line : lines) {
    if (line.Log.empty()) continue;
    // The separator depends on whether this record has written anything yet, so "", "a", "", "b"
    // gives "a\nb" with no stray newline.
    if (arena_.size() != start) arena_.push_back('\n');
    arena_.insert(arena_.end(), line.Log.begin(), line.Log.end());
  }
  in_arena_.push_back({lines_.size(), start, arena_.size() - start});
  lines_.emplace_back();
  times_.push_back(time.value_or(kNoTime));
}

void ResultBuilder::AppendToLast(std::string_view text) {
  arena_.insert(arena_.end(), text.begin(), text.end());
  // Works only because the last placed text ends where the arena ends. With no placed entry,
  // back() would be undefined.
  in_arena_.back().size += text.size();
}

void ResultBuilder::SetTimes(size_t first, int64_t time) {
  for (size_t i = first; i < times_.size(); ++i) times_[i] = time;
}

LinesWithTimeStamps ResultBuilder::Finish(bool read_times, std::optional<int64_t> inherited) {
  LinesWithTimeStamps out;
  if (lines_.empty()) {
    Clear();
    return out;
  }
  // The arena moves into the result before any view is made, so the views point at the buffer the
  // result owns. An entry placed at offset 5 with size 3 then covers bytes 5 to 7.
  out.storage = std::move(arena_);
  arena_ = std::vector<char>();
  for (const Placed& p : in_arena_) {
    lines_[p.index] = std::string_view(out.storage.data() + p.offset, p.size);
  }
  in_arena_.clear();
  if (read_times) {
    // With no inherited time, {none, 7, none} becomes {0, 7, 0} and {5, none} becomes {5, 5}. An
    // inherited 9 turns {5, none} into {5, 9}: it fills gaps and does not replace a time already
    // set.
    const int64_t first = inherited ? *inherited : times_.front() == kNoTime ? 0 : times_.front();
    for (int64_t& t : times_) {
      if (t == kNoTime) t = first;
    }
  } else {
    std::fill(times_.begin(), times_.end(), 0);
  }
  out.Lines = std::move(lines_);
  out.TimeStamp = std::move(times_);
  lines_ = {};
  times_ = {};
  return out;
}

void ConvertKeepingTimestamps(std::span<const ProcessorOutput> lines, ResultBuilder& out) {
  out.Reserve(lines.size());
  for (const ProcessorOutput& line : lines) {
    // The 0 is passed as a real time, so a line without a timestamp does not take the first
    // entry's time in Finish.
    out.AddView(line.Log, line.Timestamp ? UnixNanos(*line.Timestamp) : 0);
  }
}

void ConvertBare(std::span<const ProcessorOutput> lines, ResultBuilder& out) {
  out.Reserve(lines.size());
  for (const ProcessorOutput& line : lines) out.AddView(line.Log, int64_t{0});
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
  // A time already known wins over anything the matched text would give.
  if (start.converted) return *start.converted;
  std::optional<ts::TimestampLex> lex = start.lex;
  if (!lex && !is_auto) {
    // A pattern's match: find the catalogue's form inside it for the layouts to try.
    auto found = ts::ParseAnyV2(start.timestamp, true, true);
    if (!found.empty()) lex = std::move(found.front());
  }
  // In auto-detect mode a start without a lex ends here with 0, as its text is not searched again.
  if (!lex || lex->MatchLayouts.empty()) return 0;
  auto parsed = ts::ParseTimestamp(*lex);
  if (!parsed) return 0;
  return parsed->UnixNano().value_or(0);
}

LinesWithTimeStamps FormatUpdateLines(std::vector<TimedText>&& entries) {
  ResultBuilder out;
  // Each text is copied into the builder's arena, so the result does not depend on the entries
  // afterwards.
  for (const TimedText& e : entries) out.AddCopy(e.text, e.time);
  return out.Finish(true);
}

std::string RenderTime(WallTime t) {
  using namespace std::chrono;
  const int64_t nanos = UnixNanos(t);
  int64_t secs = nanos / 1'000'000'000;
  int64_t frac = nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative fraction. For
  // -500000000 ns, secs 0 and frac -500000000 become -1 and 500000000, which prints as 1969-12-31
  // 23:59:59.5.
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
    // The padding keeps leading zeros: 5000000 ns gives "005000000", trimmed to "005". As frac is
    // not zero, trimming stops before the string is empty.
    std::string digits = Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

namespace {

// Reads exactly n decimal digits, and writes *value only when all of them are there.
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
  // 20 is the length of the shortest form, "2024-01-02T03:04:05Z". The length test stands before
  // the first direct index, so the fixed positions are in range.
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
    // Scales the fraction to nanoseconds: ".25" reads as 25 with n = 2, and seven more factors of
    // ten give 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // The length is compared first, so text[pos] is not read past the end. "Z" must be the last
  // character; an offset such as "+01:00" is refused.
  if (pos + 1 != text.size() || text[pos] != 'Z') return invalid();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() refuses dates that do not exist, such as 2023-02-29; a seconds value of 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return invalid();
  const auto since = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(s);
  return WallTime(duration_cast<WallTime::duration>(since) + nanoseconds(nanos));
}

}  // namespace fq::ingest::framing
