/*
 * Chooses the framer of a source and implements the two that keep no record buffer. GetSeparator
 * decides by pattern, buffering and auto detection, and falls back to NoOp when a pattern does not
 * compile. In NoOp and Regex a chunk first goes through the preprocessor, which holds the
 * unterminated tail and gives the complete lines. NoOp passes these on one by one, while Regex
 * joins continuation lines to the line start before them, within one chunk only. Once
 * isRegexBroken_ is set, Regex stops joining for the rest of its life.
 */
#include "fq/ingest/framing/separator.h"

#include <algorithm>

#include "fq/base/format.h"
#include "fq/ingest/framing/buffered_separator.h"
#include "fq/ingest/framing/runtime.h"
#include "fq/ingest/framing/simple_separators.h"
#include "fq/base/regex.h"

namespace fq::ingest::framing {

namespace {
// Taken when the configured line limit is zero or negative.
constexpr int64_t kDefaultMaxLines = 250;
}

std::string AnchorPattern(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '^') return std::string(pattern);
  return Sprintf("^%s", pattern);
}

LinesWithTimeStamps NoOp::Process(std::string_view chunk) {
  if (preprocessor_.plain()) {
    // Plain lines pass on as they are split, each with time 0.
    LinesWithTimeStamps out;
    // Room for about the last chunk's lines, never more than the chunk can hold (a line and
    // its newline take two bytes, the held line may complete first).
    if (!chunk.empty()) {
      // After a chunk of 800 lines the guess is 800 + 100 + 16 = 916. A 4096-byte chunk caps it at
      // 2050, so 916 is reserved; a 100-byte chunk caps it at 52.
      out.Lines.reserve(std::min(last_lines_ + last_lines_ / 8 + 16, chunk.size() / 2 + 2));
    }
    preprocessor_.SplitLines(chunk, out.Lines);
    last_lines_ = out.Lines.size();
    if (logger_.TraceOn()) logger_.Trace("NoOpSeparator preprocessor output: %v", out.Lines);
    out.TimeStamp.assign(out.Lines.size(), 0);
    return out;
  }
  const Preprocessor::Split& split = preprocessor_.Process(chunk);
  if (logger_.TraceOn()) {
    std::vector<std::string_view> texts;
    for (const auto& line : split.lines) texts.push_back(line.Log);
    logger_.Trace("NoOpSeparator preprocessor output: %v", texts);
  }
  out_.Clear();
  ConvertKeepingTimestamps(split.lines, out_);
  return out_.Finish(true);
}

Result<std::unique_ptr<Regex>> Regex::New(int64_t multiline_number, std::string_view pattern,
                                          Preprocessor preprocessor,
                                          std::optional<Duration> late_arrival) {
  auto re = fq::Regex::Compile(AnchorPattern(pattern));
  if (!re) return std::unexpected(re.error());
  return std::unique_ptr<Regex>(
      new Regex(multiline_number, std::move(*re), std::move(preprocessor), late_arrival));
}

Regex::Regex(int64_t multiline_number, std::shared_ptr<const fq::Regex> pattern,
             Preprocessor preprocessor, std::optional<Duration> late_arrival)
    : multilineNumber_(multiline_number),
      LinePattern_(std::move(pattern)),
      preprocessor_(std::move(preprocessor)),
      ignoreOlderThanThreshold_(late_arrival) {}

LinesWithTimeStamps Regex::Process(std::string_view chunk) {
  // Returns before the preprocessor is reached, so a tick leaves the held unterminated line as it
  // is.
  if (chunk.empty()) return {};
  const Preprocessor::Split& split = preprocessor_.Process(chunk);
  const auto& lines = split.lines;
  if (lines.empty()) return {};
  out_.Clear();
  // Gives up joining for this chunk: the records built so far are cleared and every line goes out
  // alone, so that no line is emitted twice.
  const auto bare = [&] {
    out_.Clear();
    ConvertBare(lines, out_);
    return out_.Finish(false);
  };
  if (isRegexBroken_) return bare();
  const auto first = LinePattern_->Find(lines[0].Log);
  // A chunk whose first line is no line start goes out bare even if later lines match, as no
  // record is carried over from the chunk before. This does not mark the pattern as broken; the
  // next chunk is tried afresh.
  if (!first) return bare();
  const bool marked = ignoreOlderThanThreshold_.has_value();
  const auto time_of = [&](size_t index, std::string_view match) -> std::optional<int64_t> {
    if (!marked) return std::nullopt;
    MatchWithTime m;
    m.index = static_cast<int64_t>(index);
    m.timestamp = match;
    return ParseMatchTime(m, false);
  };
  out_.AddCopy(lines[0].Log, time_of(0, *first));
  int64_t run = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto match = LinePattern_->Find(lines[i].Log);
    if (!match) {
      // Continuation lines are appended with nothing between them.
      out_.AppendToLast(lines[i].Log);
      // With a limit of 250, the 250 lines after a line start are joined and the 251st breaks the
      // pattern: this whole chunk and all later ones go out line by line. A matching line sets the
      // count back to zero.
      if (++run > multilineNumber_) {
        isRegexBroken_ = true;
        return bare();
      }
      continue;
    }
    out_.AddCopy(lines[i].Log, time_of(i, *match));
    run = 0;
  }
  return out_.Finish(marked);
}

std::unique_ptr<Separator> GetSeparator(const SeparatorRuntime& runtime,
                                        std::string_view line_pattern, bool buffered,
                                        bool buffering_allowed, bool cursor_tracking,
                                        bool auto_detect, bool stack_traces,
                                        ContainerOptions container,
                                        std::optional<Duration> late_arrival) {
  const bool use_buffer = buffered && buffering_allowed;
  // Builds a new preprocessor at each call because a framer takes it by move: the NoOp made after
  // a failed New needs one of its own. Tracking is asked for only when buffering is both requested
  // and allowed.
  auto preprocessor = [&] {
    return GetPreprocessor(runtime, container.cri, container.docker, buffered,
                           use_buffer && cursor_tracking, container.keep_time);
  };
  int64_t max_lines = runtime.GetMultilineSize();
  if (max_lines <= 0) max_lines = kDefaultMaxLines;
  runtime::Logger& logger = runtime.Logger();
  if (line_pattern.empty() && !auto_detect) return std::make_unique<NoOp>(logger, preprocessor());
  if (use_buffer) {
    BufferedSeparatorOptions options;
    options.pattern = std::string(line_pattern);
    options.max_line = static_cast<int32_t>(std::min<int64_t>(max_lines, INT32_MAX));
    options.max_line_size = runtime.GetMultilineByteSize();
    options.auto_detect = auto_detect;
    options.stack_traces = stack_traces;
    options.late_arrival = late_arrival;
    options.cursor_tracking = cursor_tracking;
    auto made =
        BufferedSeparator::New(std::move(options), preprocessor(), logger, runtime.GetClock());
    if (made) return std::move(*made);
    logger.Error("Invalid regex %v, fall back to default separator", line_pattern);
    return std::make_unique<NoOp>(logger, preprocessor());
  }
  if (!line_pattern.empty()) {
    // Unlike the buffered framer's, this framer's compile failure passes without a line: the
    // source is framed line by line.
    auto made = Regex::New(max_lines, line_pattern, preprocessor(), late_arrival);
    if (made) return std::move(*made);
    return std::make_unique<NoOp>(logger, preprocessor());
  }
  // Auto detection without a pattern ends here when buffering is off, since only the buffered
  // framer is given that option.
  return std::make_unique<NoOp>(logger, preprocessor());
}

}  // namespace fq::ingest::framing
