// Line framing: raw bytes an input has read become log lines and multiline records.
//
//   auto separator = GetSeparator(runtime, source.LinePattern, /*buffered=*/true, allowed,
//                                 tracking, source.AutoDetectLinePattern, source.EnableStackTrace,
//                                 {.cri = false, .docker = source.DockerMode}, std::nullopt);
//   for (;;) {
//     auto framed = separator->Process(chunk);        // an empty chunk is a tick
//     for (size_t i = 0; i < framed.Lines.size(); ++i) Ingest(framed.Lines[i],
//     framed.TimeStamp[i]); cursor = read_position - separator->GetBufferedInputLength();
//   }
//
// A framer is driven by one task; Stats may be read from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/model/log_buffer.h"

namespace fq::ingest::framing {

class SeparatorRuntime;

// The framed lines of one call, each with its Unix time in nanoseconds (0 when unknown). A
// line that passes on alone is a view into the chunk given to Process (or into the framer, for
// a line it completed or unwrapped); joined records live in `storage`. The lines are valid until
// the framer's next Process call, as long as the chunk is kept unchanged; they move with the
// result, which is therefore not copyable.
struct LinesWithTimeStamps {
  std::vector<std::string_view> Lines;
  std::vector<int64_t> TimeStamp;
  std::vector<char> storage;

  LinesWithTimeStamps() = default;
  LinesWithTimeStamps(LinesWithTimeStamps&&) = default;
  LinesWithTimeStamps& operator=(LinesWithTimeStamps&&) = default;
  LinesWithTimeStamps(const LinesWithTimeStamps&) = delete;
  LinesWithTimeStamps& operator=(const LinesWithTimeStamps&) = delete;
};

class Separator {
 public:
  virtual ~Separator() = default;
  // Bytes already given to Process that are still held, not yet emitted as lines.
  virtual int64_t GetBufferedInputLength() const = 0;
  // Consumes the next chunk and returns the lines that are complete. An empty chunk is a tick
  // that lets the framer emit what it has held for too long.
  virtual LinesWithTimeStamps Process(std::string_view chunk) = 0;
  // Lines and bytes held in the framer's record buffers.
  virtual model::BufferStat Stats() const = 0;
  // How many lines the framer has cut so far: an unfinished line that reached the held line's
  // limit (GetMaxIncompleteLineBufferSize) is passed on as it is, and its rest comes as another
  // line.
  virtual int64_t CutLines() const { return 0; }
  // Whether each line is framed on its own, so that text cut anywhere right after a line feed
  // and given in pieces gives the lines the whole text gives. Records of several lines depend
  // on where the text is cut.
  virtual bool FramesLinesAlone() const { return false; }
  // Consumes a slice of a text whose next slice follows at once (cut right after a line feed),
  // the text's last slice going to Process. A framer that TakesSlices frames the slices into
  // the records it would frame from the whole text: what it holds at a slice's end stays held
  // whatever its size and age, and is closed only by the lines after it or, at the text's
  // end, by the limits and the time-out. Any other framer takes the slice as a chunk.
  virtual LinesWithTimeStamps ProcessSlice(std::string_view slice) { return Process(slice); }
  virtual bool TakesSlices() const { return FramesLinesAlone(); }
  // Lets go of the room kept from call to call for the next call's work (a file that stays
  // unchanged needs none); what the framer holds stays. The next call makes the room again.
  // Not during a call, nor while a result's lines are still used.
  virtual void Release() {}
};

struct ContainerOptions {
  bool cri = false;        // lines are in the CRI container log format
  bool docker = false;     // lines are Docker JSON log lines
  bool keep_time = false;  // the runtime's own time of each line becomes its time
};

// Chooses and builds the framer of a source. `late_arrival` present makes every record carry
// the time parsed from its line start. The runtime's logger and clock must outlive the framer;
// its settings are read here, once.
std::unique_ptr<Separator> GetSeparator(const SeparatorRuntime& runtime,
                                        std::string_view line_pattern, bool buffered,
                                        bool buffering_allowed, bool cursor_tracking,
                                        bool auto_detect, bool stack_traces,
                                        ContainerOptions container,
                                        std::optional<Duration> late_arrival);

// A line pattern anchored at the start of the line: "^" is put before a pattern that does not
// begin with one ("^%s").
std::string AnchorPattern(std::string_view pattern);

}  // namespace fq::ingest::framing
