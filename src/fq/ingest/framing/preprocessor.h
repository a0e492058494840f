// The line splitter every framer runs first: splits a chunk at "\n", holds an unterminated
// last line until its end arrives, drops empty and blank lines, and passes each line through
// the source's container log format. With cursor tracking it also tells, per line, how many
// input bytes lie from the line's first byte to the end of the chunk's complete part.
#pragma once

#include <boost/container/deque.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/ingest/framing/lines.h"
#include "fq/ingest/framing/runtime.h"

namespace fq::ingest::framing {

// Texts made while splitting one chunk; the addresses of its elements never move. Made at its
// first text: a framer of plain lines never holds one.
using TextStore = boost::container::deque<std::string>;

// Turns one container log line into the text the container wrote.
class LineProcessor {
 public:
  virtual ~LineProcessor() = default;
  // The line's output, or nothing to drop the line. Texts it makes are kept in `store`.
  virtual std::optional<ProcessorOutput> Process(std::string_view line, TextStore& store) const = 0;
};

class Preprocessor {
 public:
  // The complete lines of one chunk. With tracking, one distance per line, the last line's
  // negative; `lead` counts the bytes of dropped lines before the first kept one.
  struct Split {
    std::vector<ProcessorOutput> lines;
    std::vector<int64_t> distances;
    int64_t lead = 0;
  };

  // `tracking` is honoured only together with `buffered`.
  Preprocessor(std::shared_ptr<const LineProcessor> processor, bool buffered, bool tracking,
               int64_t max_incomplete_line_size);

  // Splits the next chunk. The result and the lines in it stay valid until the next call; the
  // lines may point into `chunk`, which the caller keeps unchanged until then.
  Split& Process(std::string_view chunk);

  // Without a container format (`plain()`): appends to `lines` the lines Process would give
  // for `chunk`, and holds the same unterminated line, without the per-line records and
  // distances. The lines stay valid as Process's do.
  void SplitLines(std::string_view chunk, std::vector<std::string_view>& lines);
  bool plain() const { return processor_ == nullptr; }
  // Gives back the room of the last call's lists and texts, and of the held line's text when
  // none is held (see Separator::Release).
  void Release();

  // Bytes of the held unterminated line.
  int64_t IncompleteLength() const { return static_cast<int64_t>(incomplete_.size()); }
  // Unterminated lines passed on because they reached the held line's limit: each is the first
  // piece of a line longer than the limit, whose rest comes as another line.
  int64_t CutLines() const { return cut_lines_; }
  bool tracking() const { return tracking_; }

 private:
  void Begin();
  // Applies the container format and the empty/blank rule; false when the line is dropped.
  bool Keep(std::string_view line);
  void ProcessPlain(std::string_view chunk);
  void ProcessTracking(std::string_view chunk);
  std::string_view Own(std::string text);

  std::shared_ptr<const LineProcessor> processor_;
  bool buffered_;
  bool tracking_;
  int64_t max_incomplete_;
  std::string incomplete_;
  int64_t cut_lines_ = 0;
  TextStore store_;
  Split split_;
  std::vector<std::string_view> pieces_;
  std::vector<int64_t> piece_distances_;
};

// The preprocessor of a framer: during a configuration test every line is tried as Docker,
// then CRI, then taken as it is; otherwise CRI, else Docker, else no container format.
Preprocessor GetPreprocessor(const PreprocessorRuntime& runtime, bool cri, bool docker,
                             bool buffered, bool tracking, bool keep_time);

// The container formats on their own.
std::shared_ptr<const LineProcessor> GetDockerPreprocessor(const LoggerRuntime& runtime,
                                                           bool keep_time);
std::shared_ptr<const LineProcessor> NewContainerdPreprocessor(const LoggerRuntime& runtime,
                                                               std::string_view pattern,
                                                               bool keep_time);
std::shared_ptr<const LineProcessor> NewConfigTestPreprocessor(
    std::vector<std::shared_ptr<const LineProcessor>> processors);

// The CRI log line form.
inline constexpr std::string_view kCriPattern =
    R"(^(?P<timestamp>.+?) (?:stdout|stderr) (?P<logtag>[FP]) (?P<log>.+)$)";

// Reads one Docker JSON log line: the "log" text and, with `keep_time`, the "time".
fq::Result<ProcessorOutput> ExtractDockerLog(std::string_view line, bool keep_time,
                                             TextStore& store);

}  // namespace fq::ingest::framing
