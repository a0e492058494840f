// The buffered framer: joins lines into multiline records across chunks. A record begins at a
// line start (a line the line pattern matches at its beginning or, in auto-detect mode, a line
// that begins with a timestamp) and takes the lines up to the next line start. The last record
// of a chunk stays open until a line start, the 500 ms time-out or a size limit closes it. In
// auto-detect mode with stack traces, lines outside any record go through the stack-trace
// detector and the lines of one trace are emitted as one record.
#pragma once

#include <atomic>
#include <boost/container/deque.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/ingest/framing/lines.h"
#include "fq/ingest/framing/preprocessor.h"
#include "fq/ingest/framing/separator.h"
#include "fq/ingest/framing/stack_tracer.h"
#include "fq/runtime/logger.h"

namespace fq {
class Regex;
}  // namespace fq

namespace fq::ingest::framing {

enum class DetectionType : uint8_t { DetectLineStart = 0, DetectStackTrace = 1 };

struct BufferedSeparatorOptions {
  std::string pattern;  // line-start pattern, anchored when made; unused in auto-detect mode
  Duration flush_interval = std::chrono::milliseconds(500);
  int32_t max_line = 250;            // most lines of each buffer
  Size max_line_size = Size(10000);  // most bytes of each buffer
  bool auto_detect = false;
  bool stack_traces = false;             // honoured in auto-detect mode only
  std::optional<Duration> late_arrival;  // present: every record carries its line start's time
  bool cursor_tracking = false;
};

class BufferedSeparator final : public Separator {
 public:
  // Fails when the anchored pattern does not compile.
  static Result<std::unique_ptr<BufferedSeparator>> New(BufferedSeparatorOptions options,
                                                        Preprocessor preprocessor,
                                                        runtime::Logger& logger, Clock& clock);

  int64_t GetBufferedInputLength() const override;
  LinesWithTimeStamps Process(std::string_view chunk) override;
  LinesWithTimeStamps ProcessSlice(std::string_view slice) override;
  bool TakesSlices() const override { return true; }
  model::BufferStat Stats() const override;
  int64_t CutLines() const override { return preprocessor_.CutLines(); }
  void Release() override;

 private:
  struct TraceAccumulator {
    StackTracer tracer;
    std::string buffer;
    std::atomic<int32_t> bufferedLineCount{0};
    std::atomic<uint64_t> bufferByteSize{0};
    WallTime lastFlush;
  };

  BufferedSeparator(BufferedSeparatorOptions options, Preprocessor preprocessor,
                    runtime::Logger& logger, Clock& clock);

  bool Marked() const { return options_.late_arrival.has_value(); }
  LinesWithTimeStamps Finish();
  // The call's result; within a text given in slices its entries without a time take the time
  // of the text's first entry.
  LinesWithTimeStamps Done(bool read_times);
  // Gives a buffer without room its room for a record of the size limit.
  void MakeRoom(std::string& buffer) const;
  void Extend(std::string& buffer, std::span<const ProcessorOutput> lines);
  void Update(std::span<const ProcessorOutput> lines, std::optional<int64_t> time);
  void Reset(bool emptied);
  // `at_end`: the step ends the call, so its checks wait for the text's end within a slice.
  void StackTraceStep(std::span<const ProcessorOutput> lines, bool at_end);
  void UpdateStackTraceBuffer(LineState state, std::string_view line);
  void FlushStackTraces(bool emitting);
  void EndTrace();
  void FindLineStarts(std::span<const ProcessorOutput> lines, std::vector<MatchWithTime>& starts);
  void SetByteSize() { bufferByteSize_.store(buffer_.size(), std::memory_order_relaxed); }
  void SetTraceByteSize() {
    accumulator_.bufferByteSize.store(accumulator_.buffer.size(), std::memory_order_relaxed);
  }

  BufferedSeparatorOptions options_;
  std::shared_ptr<const fq::Regex> re_;
  runtime::Logger& logger_;
  Clock& clock_;
  Preprocessor preprocessor_;
  WallTime lastFlush_;
  std::string buffer_;
  std::optional<int64_t> buffer_time_;  // the open record's time, beside its text
  std::atomic<int32_t> bufferedLineCount_{0};
  std::atomic<uint64_t> bufferByteSize_{0};
  bool isStackTraceEnabled_;
  DetectionType detectionType_ = DetectionType::DetectLineStart;
  // Within a slice of a text (ProcessSlice): the held record's and trace's limits and time-out
  // are checked at the text's end, as for the whole text in one call.
  bool more_ = false;
  bool trace_check_deferred_ = false;       // the last slice's end skipped the trace's check
  std::optional<int64_t> text_first_time_;  // the time of the text's first entry, once emitted
  TraceAccumulator accumulator_;
  std::vector<int64_t> bufferedLineDistanceToBlockEnd_;
  // Per-call scratch kept for its capacity.
  std::vector<MatchWithTime> starts_;
  boost::container::deque<std::string> rendered_;  // made at its first text
  ResultBuilder out_;                              // the entries of the current call
  std::string spilled_;  // the last record that overflowed, which results may point into
};

}  // namespace fq::ingest::framing
