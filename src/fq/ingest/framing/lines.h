// The records the framers exchange and the routines they share: converting split lines to
// results, joining a record's lines, and reading the time of a record from its line start.
// A record's time travels beside its text, never inside it, so any line text comes out intact.
#pragma once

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

int64_t UnixNanos(WallTime t);

// One result per line; times from the container format, 0 where none.
LinesWithTimeStamps ConvertKeepingTimestamps(std::span<const ProcessorOutput> lines);
// One result per line, every time 0.
LinesWithTimeStamps ConvertBare(std::span<const ProcessorOutput> lines);

// The lines joined by "\n"; an empty line adds nothing. Sized once before it is filled.
std::string AccumulateResult(std::span<const ProcessorOutput> lines);

// The time of a line start in Unix nanoseconds, 0 when its text holds no time the catalogue
// knows or the time has no year.
int64_t ParseMatchTime(const MatchWithTime& start, bool is_auto);

// Records with their times: a record without a time takes the time of the first record of the
// same list (0 for the first itself).
LinesWithTimeStamps FormatUpdateLines(std::vector<TimedText>&& entries);
// Records with every time 0.
LinesWithTimeStamps Untimed(std::vector<TimedText>&& entries);

// A container time as a record's line-start text: "2024-01-02 03:04:05.5 +0000 UTC" (the
// fraction without trailing zeros, none when zero).
std::string RenderTime(WallTime t);

// The container runtimes' time: date, "T", time of day, an optional point with 1 to 9 digits,
// and "Z"; read as UTC.
Result<WallTime> ParseContainerTime(std::string_view text);

}  // namespace fq::ingest::framing
