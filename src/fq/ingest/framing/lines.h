// The records the framers exchange and the routines they share: converting split lines to
// results, joining a record's lines, and reading the time of a record from its line start.
// A record's time travels beside its text, never inside it, so any line text comes out intact.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/ingest/framing/separator.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::ingest::framing {

// One split line. `Log` points into the chunk or into memory of the preprocessor that made it,
// valid until that preprocessor's next Process call.
struct ProcessorOutput {
  std::string_view Log;
  std::optional<WallTime> Timestamp;  // only a container log format's own time
};

// A line start found among a chunk's lines.
struct MatchWithTime {
  int64_t index = 0;                // position among the chunk's lines
  std::string_view timestamp = {};  // the text that made the line a line start
  // The span that made it one (auto-detect), with its parse layouts.
  std::optional<text::timestamp::TimestampLex> lex = {};
  // The record's time when it is already known (a container time, a continued record).
  std::optional<int64_t> converted = {};
};

// A framed record and, when the record carries one, its time.
struct TimedText {
  std::string text;
  std::optional<int64_t> time;
};

// Builds a result without a copy or an allocation per line: lines passed on alone stay views,
// record texts are written into one arena that the result takes over.
class ResultBuilder {
 public:
  void Clear();
  // Clear, and the lists' room given back.
  void Release();
  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }

  // Room for `n` more entries: the lists of a chunk's lines are made once at their size
  // instead of growing (and being copied) a dozen times for the lines of a large read.
  void Reserve(size_t n);
  // A line that outlives the result's use (a view into the chunk or the preprocessor).
  void AddView(std::string_view text, std::optional<int64_t> time);
  // A copy of `text`.
  void AddCopy(std::string_view text, std::optional<int64_t> time);
  // The lines joined by "\n"; an empty line adds nothing.
  void AddJoined(std::span<const ProcessorOutput> lines, std::optional<int64_t> time);
  // Appends to the last entry, which must be the last one added with AddCopy or AddJoined.
  void AppendToLast(std::string_view text);
  // Gives the entries from `first` on the time `time`.
  void SetTimes(size_t first, int64_t time);

  // With `read_times`, an entry without a time takes the time of the first entry (0 for the
  // first itself), or `inherited` when given (the first entry of a text given in slices);
  // otherwise every time is 0.
  LinesWithTimeStamps Finish(bool read_times, std::optional<int64_t> inherited = std::nullopt);

 private:
  static constexpr int64_t kNoTime = INT64_MIN;
  // A line whose text is in the arena, placed once the arena stops moving.
  struct Placed {
    size_t index;
    size_t offset;
    size_t size;
  };
  std::vector<std::string_view> lines_;
  std::vector<int64_t> times_;  // kNoTime where the entry has none
  std::vector<Placed> in_arena_;
  std::vector<char> arena_;
};

int64_t UnixNanos(WallTime t);

// One result per line; times from the container format, 0 where none.
void ConvertKeepingTimestamps(std::span<const ProcessorOutput> lines, ResultBuilder& out);
// One result per line, every time 0.
void ConvertBare(std::span<const ProcessorOutput> lines, ResultBuilder& out);

// The lines joined by "\n"; an empty line adds nothing. Sized once before it is filled.
std::string AccumulateResult(std::span<const ProcessorOutput> lines);

// The time of a line start in Unix nanoseconds, 0 when its text holds no time the catalogue
// knows or the time has no year.
int64_t ParseMatchTime(const MatchWithTime& start, bool is_auto);

// Records with their times: a record without a time takes the time of the first record of the
// same list (0 for the first itself).
LinesWithTimeStamps FormatUpdateLines(std::vector<TimedText>&& entries);

// A container time as a record's line-start text: "2024-01-02 03:04:05.5 +0000 UTC" (the
// fraction without trailing zeros, none when zero).
std::string RenderTime(WallTime t);

// The container runtimes' time: date, "T", time of day, an optional point with 1 to 9 digits,
// and "Z"; read as UTC.
Result<WallTime> ParseContainerTime(std::string_view text);

}  // namespace fq::ingest::framing
