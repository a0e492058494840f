/*
 * Replaces a log line's raw bytes with their gzip decompression, up to a size cap. Process opens a
 * reader, reads it to the end and only then updates the line, so a line that fails part way keeps
 * its original bytes. Both failure points go through Failed, which decides whether the line goes
 * on or the item fails.
 */
#include "fq/codec/gzip.h"

#include "fq/base/format.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

const frame::FrameDef kDecompressorFrame{.suffix = "-gzip-decompressor",
                                         .component = "gzip_decompressor"};

class Decompressor final : public frame::StreamProcessor {
 public:
  Decompressor(frame::Frame f, bool keep_log_if_failed, size_t max_bytes)
      : StreamProcessor(std::move(f)),
        keep_log_if_failed_(keep_log_if_failed),
        max_bytes_(max_bytes) {}

  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ViewLogLine(item);
    if (!line) {
      // A line without raw bytes passes when failures keep the log; other types stay dropped.
      if (keep_log_if_failed_ && line.error().Err()) return frame::Pass();
      return std::move(line.error());
    }
    auto reader = codec::GzipReader::Open(line->raw);
    if (!reader) return Failed(reader.error(), "failed to create gzip reader, err: %v");
    // The cap counts bytes after inflation, so a small payload that expands past it still ends in
    // Failed.
    auto plain = reader->ReadAll(max_bytes_);
    if (!plain) return Failed(plain.error(), "failed to decompress, err: %v");
    line->log->UpdateRaw(*plain);
    Hit();
    return frame::Pass();
  }

 private:
  // Tracks the bare cause in both cases, so failures show up in the tracking even when the line is
  // kept. The wrapping text is added only to the error that is returned.
  ProcessResult Failed(const Error& cause, std::string_view wrap) {
    KeepTrack(cause);
    if (keep_log_if_failed_) return frame::Pass();
    return frame::Failure(Errorf(wrap, cause));
  }

  const bool keep_log_if_failed_;
  // Fixed at construction; Process changes no members of this class.
  const size_t max_bytes_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewDecompressor(const DecompressorRuntime& rt,
                                                                std::string_view name,
                                                                bool keep_log_if_failed,
                                                                size_t max_bytes) {
  auto f = frame::NewFrame(rt, name, kDecompressorFrame);
  if (!f) return std::unexpected(f.error());
  return std::make_shared<Decompressor>(std::move(*f), keep_log_if_failed, max_bytes);
}

}  // namespace fq::graph::processors::decoders
