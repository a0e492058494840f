/*
 * Turns chunks of input into multiline records and holds the unfinished one between calls. Process
 * splits the chunk, finds the lines that start a record, emits the records a later start closes
 * and hands the last one to Update, which keeps it or emits it on a time-out or overflow. Held
 * text sits in buffer_ or in the trace accumulator, never in both, so an open trace is flushed
 * before a record is stored. With tracking on, the distances must change together with the held
 * text. A text in slices goes through ProcessSlice and ends with Process, which runs the postponed
 * checks.
 */
#include "fq/ingest/framing/buffered_separator.h"

#include <cstdlib>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::ingest::framing {

namespace {

// A buffer is made at its size at its first line (and again after a release); a very large
// limit does not reserve more than this up front.
constexpr int64_t kMaxReserve = 16 << 20;

// Twice the limit plus one byte, so 10000 gives 20001 and a record can pass its limit before the
// string has to grow. A negative limit counts as 0, and limits from 8 MiB up give the cap.
size_t BufferCapacity(Size max_line_size) {
  const int64_t want = 2 * std::max<int64_t>(max_line_size.Bytes(), 0) + 1;
  return static_cast<size_t>(std::min(want, kMaxReserve));
}

// Returns at least one piece: an empty text gives one empty piece, and a text ending in a newline
// gives an empty last piece. The pieces are views, so the text must outlive them.
std::vector<std::string_view> SplitNewlines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(pos));
      return pieces;
    }
    pieces.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::vector<ProcessorOutput> AsLines(const std::vector<std::string_view>& pieces) {
  std::vector<ProcessorOutput> out;
  out.reserve(pieces.size());
  for (std::string_view p : pieces) out.push_back({p, std::nullopt});
  return out;
}

}  // namespace

Result<std::unique_ptr<BufferedSeparator>> BufferedSeparator::New(BufferedSeparatorOptions options,
                                                                  Preprocessor preprocessor,
                                                                  runtime::Logger& logger,
                                                                  Clock& clock) {
  // Compiled before options is moved from, and in auto-detect mode too, so a bad pattern makes
  // creation fail even where it would not be matched.
  auto re = fq::Regex::Compile(AnchorPattern(options.pattern));
  if (!re) return std::unexpected(re.error());
  std::unique_ptr<BufferedSeparator> s(
      new BufferedSeparator(std::move(options), std::move(preprocessor), logger, clock));
  s->re_ = std::move(*re);
  if (logger.TraceOn()) {
    logger.Trace("Creating Buffered Separator With Count: %d and Size: %v", s->options_.max_line,
                 s->options_.max_line_size.String());
  }
  return s;
}

// isStackTraceEnabled_ is computed from the member options_, which is declared earlier in the
// class and so is already set; the declaration order must stay that way.
BufferedSeparator::BufferedSeparator(BufferedSeparatorOptions options, Preprocessor preprocessor,
                                     runtime::Logger& logger, Clock& clock)
    : options_(std::move(options)),
      logger_(logger),
      clock_(clock),
      preprocessor_(std::move(preprocessor)),
      lastFlush_(clock.Now()),
      isStackTraceEnabled_(options_.auto_detect && options_.stack_traces),
      accumulator_{GetStackTracer(logger, "ALL"), {}, {}, {}, clock.Now()} {}

// A capacity no larger than an empty string's means that the buffer has no storage of its own,
// because it is new or was replaced or released. Otherwise nothing happens, so a buffer that was
// only cleared is reused without a new allocation.
void BufferedSeparator::MakeRoom(std::string& buffer) const {
  if (buffer.capacity() <= std::string().capacity()) {
    buffer.reserve(BufferCapacity(options_.max_line_size));
  }
}

// Distances are kept per chunk, with a negative value marking a chunk's last held line. The first
// held line of each chunk already spans the rest of that chunk, so only those are summed: 12, -5,
// 8, -3 gives 12 + 8 = 20. The incomplete line still in the preprocessor comes on top.
int64_t BufferedSeparator::GetBufferedInputLength() const {
  int64_t held = preprocessor_.IncompleteLength();
  const auto& tracked = bufferedLineDistanceToBlockEnd_;
  if (preprocessor_.tracking() && !tracked.empty()) {
    held += std::llabs(tracked[0]);
    for (size_t i = 1; i < tracked.size(); ++i) {
      if (tracked[i - 1] < 0) held += std::llabs(tracked[i]);
    }
  }
  return held;
}

// The counters are loaded one by one without a lock, so a caller on another thread may see a new
// line count beside an old byte size.
model::BufferStat BufferedSeparator::Stats() const {
  model::BufferStat s;
  s.LogSize = static_cast<uint32_t>(bufferedLineCount_.load(std::memory_order_relaxed) +
                                    accumulator_.bufferedLineCount.load(std::memory_order_relaxed));
  s.ByteSize = bufferByteSize_.load(std::memory_order_relaxed) +
               accumulator_.bufferByteSize.load(std::memory_order_relaxed);
  return s;
}

LinesWithTimeStamps BufferedSeparator::Finish() { return Done(Marked()); }

// text_first_time_ is passed on before it is updated, so the slice that yields the text's first
// entry does not see it but the later ones do. The call that ends the text still uses it and then
// drops it.
LinesWithTimeStamps BufferedSeparator::Done(bool read_times) {
  LinesWithTimeStamps out = out_.Finish(read_times, text_first_time_);
  if (!more_) {
    text_first_time_.reset();
  } else if (!text_first_time_ && !out.Lines.empty()) {
    // The text's first entry: the entries of its later slices without a time of their own
    // take its time, as they would in one call.
    text_first_time_ = out.TimeStamp.front();
  }
  return out;
}

// Empty lines add neither text nor a separator: a, an empty line and b are stored as a and b with
// one newline between them. The callers count empty lines all the same, so they use up the line
// limit.
void BufferedSeparator::Extend(std::string& buffer, std::span<const ProcessorOutput> lines) {
  MakeRoom(buffer);
  for (const ProcessorOutput& line : lines) {
    if (line.Log.empty()) continue;
    if (!buffer.empty()) buffer.push_back('\n');
    buffer.append(line.Log);
  }
}

// With emptied false the distances and the time-out's start are left alone: Process adjusts the
// distances itself, and the Update that follows restarts the time because it finds buffer_ empty.
void BufferedSeparator::Reset(bool emptied) {
  if (logger_.TraceOn()) logger_.Trace("Reset buffer, flushed: %v", emptied);
  buffer_.clear();
  buffer_time_.reset();
  bufferedLineCount_.store(0, std::memory_order_relaxed);
  bufferByteSize_.store(0, std::memory_order_relaxed);
  if (emptied) {
    bufferedLineDistanceToBlockEnd_.clear();
    lastFlush_ = clock_.Now();
  }
}

// Appends lines to the open record, then keeps or emits it. A time is given only for a record that
// begins here, so buffer_ must be empty then. The time-out runs from the record's first line and
// is not renewed by later ones: lines that come 600 ms after it are appended first and leave
// together with it.
void BufferedSeparator::Update(std::span<const ProcessorOutput> lines,
                               std::optional<int64_t> time) {
  const WallTime now = clock_.Now();
  if (buffer_.empty()) lastFlush_ = now;
  if (time) {
    MakeRoom(buffer_);
    buffer_time_ = time;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 && !lines[i].Log.empty()) buffer_.push_back('\n');
      buffer_.append(lines[i].Log);
    }
  } else {
    Extend(buffer_, lines);
  }
  const int32_t count =
      bufferedLineCount_.fetch_add(static_cast<int32_t>(lines.size()), std::memory_order_relaxed) +
      static_cast<int32_t>(lines.size());
  SetByteSize();
  if (more_) return;  // the text goes on: its end decides
  // Both limits are inclusive: with max_line at 250, a record of 250 lines stays and the 251st
  // makes it overflow.
  if (count <= options_.max_line &&
      static_cast<int64_t>(buffer_.size()) <= options_.max_line_size.Bytes()) {
    if (lastFlush_ + options_.flush_interval < now) {
      if (logger_.TraceOn()) {
        logger_.Trace("Separator timed out, now: %v, lastFlush: %v, timeout: %v", RenderTime(now),
                      RenderTime(lastFlush_), options_.flush_interval);
      }
      out_.AddCopy(buffer_, buffer_time_);
      Reset(true);
      return;
    }
    if (logger_.TraceOn()) {
      logger_.Trace("Keep buffer <%q>, now: %v, lastFlush: %v", buffer_, RenderTime(now),
                    RenderTime(lastFlush_));
    }
    return;
  }
  if (logger_.TraceOn()) logger_.Trace("Separator buffer overflow: %d", count);
  // An overflowing record is emitted as its single lines.
  // The pieces are passed on as views into the spilled record, kept until the next call.
  spilled_ = std::move(buffer_);
  const std::string& content = spilled_;
  buffer_ = std::string();  // made again at the next line
  const std::optional<int64_t> first_time = buffer_time_;
  const auto pieces = SplitNewlines(content);
  if (isStackTraceEnabled_) {
    // The lines of the record may contain a trace, so they go through the detector. The flush and
    // EndTrace then close what it left open, so that neither buffer holds text afterwards.
    StackTraceStep(AsLines(pieces), /*at_end=*/false);
    FlushStackTraces(true);
    EndTrace();
  } else {
    for (size_t i = 0; i < pieces.size(); ++i) {
      out_.AddView(pieces[i], i == 0 ? first_time : std::nullopt);
    }
  }
  Reset(true);
}

// Resets the detector's state but not the collected text, so callers flush or move that out first.
void BufferedSeparator::EndTrace() {
  detectionType_ = DetectionType::DetectLineStart;
  accumulator_.tracer.ResetState();
}

// The line count, the time-out's start and the distances are reset even when no text is held. The
// text is copied out because the buffer is cleared and reused.
void BufferedSeparator::FlushStackTraces(bool emitting) {
  accumulator_.bufferedLineCount.store(0, std::memory_order_relaxed);
  accumulator_.lastFlush = clock_.Now();
  bufferedLineDistanceToBlockEnd_.clear();
  if (accumulator_.buffer.empty()) return;
  if (emitting) out_.AddCopy(accumulator_.buffer, std::nullopt);
  accumulator_.buffer.clear();
  accumulator_.bufferByteSize.store(0, std::memory_order_relaxed);
}

// Flushing the open trace before adding a line that lies outside it, or that opens another, keeps
// the entries in input order. A closing line belongs to its trace, so it is appended before the
// flush; it is not counted, since the flush sets the count to 0 at once.
void BufferedSeparator::UpdateStackTraceBuffer(LineState state, std::string_view line) {
  const ProcessorOutput one[] = {{line, std::nullopt}};
  switch (state) {
    case LineState::LineOutsideTrace:
      if (logger_.TraceOn()) logger_.Trace("After reading Line :%q, no trace", line);
      // The open trace, then the line alone, passed on without a copy.
      FlushStackTraces(true);
      if (!line.empty()) out_.AddView(line, std::nullopt);
      detectionType_ = DetectionType::DetectLineStart;
      return;
    case LineState::LineOpensTrace:
      if (logger_.TraceOn()) logger_.Trace("After reading Line :%q, start trace", line);
      FlushStackTraces(true);
      Extend(accumulator_.buffer, one);
      accumulator_.bufferedLineCount.fetch_add(1, std::memory_order_relaxed);
      SetTraceByteSize();
      detectionType_ = DetectionType::DetectStackTrace;
      return;
    case LineState::LineInTrace:
      if (logger_.TraceOn()) logger_.Trace("After reading Line :%q, inside trace", line);
      Extend(accumulator_.buffer, one);
      accumulator_.bufferedLineCount.fetch_add(1, std::memory_order_relaxed);
      SetTraceByteSize();
      detectionType_ = DetectionType::DetectStackTrace;
      return;
    case LineState::LineClosesTrace:
      if (logger_.TraceOn()) logger_.Trace("After reading Line :%q, end trace", line);
      Extend(accumulator_.buffer, one);
      SetTraceByteSize();
      FlushStackTraces(true);
      detectionType_ = DetectionType::DetectLineStart;
      return;
  }
}

// Feeds all lines to the detector first and checks the limits afterwards. A trace that closes on
// the way has been emitted by then, so the limits and the time-out apply only to one still open at
// the end.
void BufferedSeparator::StackTraceStep(std::span<const ProcessorOutput> lines, bool at_end) {
  TraceAccumulator& acc = accumulator_;
  const WallTime start = clock_.Now();
  if (acc.buffer.empty()) acc.lastFlush = start;
  for (const ProcessorOutput& line : lines) {
    UpdateStackTraceBuffer(acc.tracer.Update(line.Log), line.Log);
  }
  if (at_end && more_) {
    trace_check_deferred_ = true;
    return;
  }
  const WallTime now = clock_.Now();
  const int32_t count = acc.bufferedLineCount.load(std::memory_order_relaxed);
  if (count <= options_.max_line &&
      static_cast<int64_t>(acc.buffer.size()) <= options_.max_line_size.Bytes()) {
    if (acc.lastFlush + options_.flush_interval < now) {
      if (logger_.TraceOn()) {
        logger_.Trace("Stacktrace separator timed out, now: %v, lastFlush: %v, timeout: %v",
                      RenderTime(now), RenderTime(acc.lastFlush), options_.flush_interval);
      }
      FlushStackTraces(true);
      EndTrace();
      return;
    }
    if (logger_.TraceOn()) {
      logger_.Trace("Keep stacktrace buffer <%q>, now: %v, lastFlush: %v", acc.buffer,
                    RenderTime(now), RenderTime(acc.lastFlush));
    }
    return;
  }
  if (logger_.TraceOn()) logger_.Trace("Stacktrace separator buffer overflow: %d", count);
  std::string content = std::move(acc.buffer);
  acc.buffer = std::string();  // made again at the next line
  // Copied, unlike the pieces of an overflowing record in Update, because content is a local that
  // ends with this call.
  for (std::string_view piece : SplitNewlines(content)) out_.AddCopy(piece, std::nullopt);
  FlushStackTraces(false);
  EndTrace();
}

// Swapping with a temporary frees the memory, which clear would keep. Results of an earlier call
// may point into spilled_, so they must no longer be in use.
void BufferedSeparator::Release() {
  preprocessor_.Release();
  out_.Release();
  std::vector<MatchWithTime>().swap(starts_);
  rendered_ = boost::container::deque<std::string>();
  std::string().swap(spilled_);
  // The open record and trace stay; only an empty one's room goes.
  if (buffer_.empty()) {
    std::string().swap(buffer_);
    std::vector<int64_t>().swap(bufferedLineDistanceToBlockEnd_);
  }
  if (accumulator_.buffer.empty()) std::string().swap(accumulator_.buffer);
}

// Fills starts with the lines that begin a record, in ascending index order, which Process relies
// on. The timestamps may be views into rendered_; as a deque it leaves its earlier strings in
// place when it grows, so those views stay valid within the call.
void BufferedSeparator::FindLineStarts(std::span<const ProcessorOutput> lines,
                                       std::vector<MatchWithTime>& starts) {
  starts.clear();
  rendered_.clear();
  for (size_t i = 0; i < lines.size(); ++i) {
    const ProcessorOutput& line = lines[i];
    if (options_.auto_detect) {
      std::string_view text = line.Log;
      // A line with a container time is judged by that time's rendered text instead of its own.
      if (line.Timestamp) text = rendered_.emplace_back(RenderTime(*line.Timestamp));
      if (!Marked()) {
        // Without record times only the span's existence matters: one walk, no record.
        size_t end = 0;
        if (!text::timestamp::ScanTimestampAtStart(text, [&](size_t, size_t e, int) { end = e; })) {
          continue;
        }
        MatchWithTime& m = starts.emplace_back();
        m.index = static_cast<int64_t>(i);
        m.timestamp = text.substr(0, end);
        continue;
      }
      auto lex = text::timestamp::ParseAnyAtStart(text, true);
      if (!lex) continue;
      MatchWithTime& m = starts.emplace_back();
      m.index = static_cast<int64_t>(i);
      m.timestamp = lex->Match;
      m.lex = std::move(lex);
      continue;
    }
    if (line.Timestamp) {
      // A container time always starts a record, and is the record's time.
      MatchWithTime m;
      m.index = static_cast<int64_t>(i);
      m.timestamp = rendered_.emplace_back(RenderTime(*line.Timestamp));
      m.converted = UnixNanos(*line.Timestamp);
      starts.push_back(std::move(m));
      continue;
    }
    auto found = re_->Find(line.Log);
    // An empty match is no line start: a pattern of optional digits matches nothing at the front
    // of a line of letters, and would otherwise split there.
    if (!found || found->empty()) continue;
    MatchWithTime m;
    m.index = static_cast<int64_t>(i);
    m.timestamp = *found;
    starts.push_back(std::move(m));
  }
}

// For every slice but the last. The last one goes to Process, where more_ is false, so the limits
// and time-outs skipped here are checked there.
LinesWithTimeStamps BufferedSeparator::ProcessSlice(std::string_view slice) {
  more_ = true;
  LinesWithTimeStamps out = Process(slice);
  more_ = false;
  return out;
}

LinesWithTimeStamps BufferedSeparator::Process(std::string_view chunk) {
  auto& tracked = bufferedLineDistanceToBlockEnd_;
  const bool tracking = preprocessor_.tracking();
  // Taken and cleared on every call, so a postponed check concerns only the call right after the
  // slice that skipped it.
  const bool trace_check_due = std::exchange(trace_check_deferred_, false);
  if (chunk.empty()) text_first_time_.reset();  // a tick is never a slice of a text
  // 1. Ticks with nothing held.
  if (chunk.empty() && detectionType_ == DetectionType::DetectLineStart && buffer_.empty()) {
    // Restarts the time-out and returns before the preprocessor is called, so an incomplete line
    // it holds stays as it is.
    Reset(true);
    return {};
  }
  if (chunk.empty() && isStackTraceEnabled_ && detectionType_ == DetectionType::DetectStackTrace &&
      accumulator_.buffer.empty()) {
    FlushStackTraces(false);
    out_.Clear();
    return {};
  }
  // 2. Split.
  Preprocessor::Split& split = preprocessor_.Process(chunk);
  std::vector<ProcessorOutput>& lines = split.lines;
  const std::vector<int64_t>& distances = split.distances;
  // 3. Bytes of dropped lines before the first kept one belong to what is held.
  // They follow the lines of the last chunk held, so only that chunk's distances grow.
  if (tracking && split.lead > 0 && !tracked.empty()) {
    // Finds where the last held chunk's distances begin, just after the previous negative value.
    // With 20, -10, 15, -5 and a lead of 4 the result is 20, -10, 19, -9, and the held length
    // grows from 35 to 39, by exactly the lead.
    size_t group = tracked.size() - 1;
    while (group > 0 && tracked[group - 1] >= 0) --group;
    for (size_t i = group; i + 1 < tracked.size(); ++i) tracked[i] += split.lead;
    tracked.back() -= split.lead;
  }
  out_.Clear();
  // 4. No lines: only the time-outs can emit.
  if (lines.empty()) {
    if (detectionType_ == DetectionType::DetectLineStart) {
      Update({}, std::nullopt);
      return Finish();
    }
    if (isStackTraceEnabled_) StackTraceStep({}, /*at_end=*/true);
    return Done(false);
  }
  // 5. Line starts.
  FindLineStarts(lines, starts_);
  if (logger_.TraceOn()) {
    std::vector<int64_t> indexes;
    for (const auto& m : starts_) indexes.push_back(m.index);
    logger_.Trace("Matches: %v", indexes);
    for (size_t i = 0; i < lines.size(); ++i) {
      logger_.Trace("Input lines[%d]: <%q>, timestamp: %v", i, lines[i].Log,
                    lines[i].Timestamp ? RenderTime(*lines[i].Timestamp) : "<nil>");
    }
  }
  // 6. No line start.
  if (starts_.empty()) {
    if (buffer_.empty() && isStackTraceEnabled_) {
      // The open trace is always the last lines given to the detector, so the held distances
      // are the last ones of the trace's earlier lines and this chunk's lines.
      std::vector<int64_t> before;
      // Copied first because a flush inside StackTraceStep clears the tracked distances.
      if (tracking) before = tracked;
      StackTraceStep(lines, /*at_end=*/true);
      if (tracking) {
        // The count includes empty lines, so it matches the number of distances. With three
        // earlier trace lines and two new ones inside the trace, held is 5 and all five distances
        // stay; if the second new line opened another trace, held is 1 and only the last one
        // stays.
        const auto held =
            static_cast<size_t>(accumulator_.bufferedLineCount.load(std::memory_order_relaxed));
        before.insert(before.end(), distances.begin(), distances.end());
        if (accumulator_.buffer.empty() || held == 0) {
          tracked.clear();
        } else if (held <= before.size()) {
          tracked.assign(before.end() - static_cast<ptrdiff_t>(held), before.end());
        } else {
          logger_.Warn(
              "Some lines were missed by buffer tracking: actual lines: %d, tracked lines: %d + %d",
              held, before.size() - distances.size(), distances.size());
          tracked.clear();
        }
      }
      return Done(false);
    }
    if (buffer_.empty()) {
      lastFlush_ = clock_.Now();
      tracked.clear();
      ConvertKeepingTimestamps(lines, out_);
      return Done(true);
    }
    Update(lines, std::nullopt);
    if (tracking) {
      // out_ was cleared above, so an entry in it means that Update has just emitted the record
      // and nothing is held any more.
      if (!out_.empty()) {
        tracked.clear();
      } else {
        tracked.insert(tracked.end(), distances.begin(), distances.end());
      }
    }
    return Finish();
  }
  // 7. The open record closes, or continues into the first line.
  std::string continued;  // owns lines[0] when it becomes the continued record
  if (!buffer_.empty()) {
    // A start on the first line ends the held record as it stands. Otherwise the lines before the
    // first start still belong to it: with A and 1 held, and 2, B, 3 arriving where B is a start,
    // A, 1 and 2 become one record and B with 3 stays open.
    if (starts_.front().index == 0) {
      out_.AddCopy(buffer_, buffer_time_);
      tracked.clear();
      Reset(false);
    } else {
      buffer_.push_back('\n');
      if (logger_.TraceOn()) {
        logger_.Trace("Insert buffer <%q> into start of lines[0]: <%q>", buffer_, lines[0].Log);
      }
      buffer_.append(lines[0].Log);
      if (tracking && tracked.empty()) {
        logger_.Warn("Buffered line distance tracking should exist when buffer is not empty");
      }
      // A copy, since Reset clears buffer_ while lines[0] is still read in the next step.
      continued = buffer_;
      lines[0].Log = continued;
      // Stands in for the start seen in an earlier call, so that the loop below closes the
      // continued record like the others. It goes to the front to keep the indexes ascending, and
      // takes the record's time before Reset drops it.
      MatchWithTime m;
      m.index = 0;
      m.converted = buffer_time_.value_or(0);
      starts_.insert(starts_.begin(), std::move(m));
      Reset(false);
    }
  } else {
    if (isStackTraceEnabled_ && detectionType_ == DetectionType::DetectStackTrace &&
        starts_.front().index == 0) {
      const size_t first = out_.size();
      // A trace open since an earlier slice of the text gets the check its lines before this
      // line start would have had in one call.
      if (trace_check_due) StackTraceStep({}, /*at_end=*/false);
      FlushStackTraces(true);
      out_.SetTimes(first, 0);
      EndTrace();
    }
    const auto k = static_cast<size_t>(starts_.front().index);
    if (k > 0) {
      const size_t first = out_.size();
      if (isStackTraceEnabled_) {
        // The check must run before the flush, which would emit an overlong trace whole; hence
        // at_end is false even within a slice.
        StackTraceStep(std::span(lines).first(k), /*at_end=*/false);
        FlushStackTraces(true);
        EndTrace();
      } else {
        for (size_t i = 0; i < k; ++i) out_.AddView(lines[i].Log, std::nullopt);
      }
      out_.SetTimes(first, 0);
    }
  }
  // 8. Every record closed by a later line start.
  for (size_t s = 1; s < starts_.size(); ++s) {
    const auto from = static_cast<size_t>(starts_[s - 1].index);
    const auto to = static_cast<size_t>(starts_[s].index);
    std::optional<int64_t> time;
    if (Marked()) time = ParseMatchTime(starts_[s - 1], options_.auto_detect);
    out_.AddJoined(std::span(lines).subspan(from, to - from), time);
  }
  // 9. The last record stays open.
  const MatchWithTime& last = starts_.back();
  const auto from = static_cast<size_t>(last.index);
  // Set before Update, because Update may emit this record at once and then clears the distances.
  // Set afterwards, they would count bytes that are no longer held.
  if (tracking) {
    const size_t open = lines.size() - from;
    if (from > 0) {
      // Guards the iterator arithmetic below in case there are fewer distances than open lines.
      const size_t keep = std::min(open, distances.size());
      tracked.assign(distances.end() - static_cast<ptrdiff_t>(keep), distances.end());
    } else {
      tracked.insert(tracked.end(), distances.begin(), distances.end());
    }
  }
  std::optional<int64_t> time;
  if (Marked()) time = ParseMatchTime(last, options_.auto_detect);
  Update(std::span(lines).subspan(from), time);
  return Finish();
}

}  // namespace fq::ingest::framing
