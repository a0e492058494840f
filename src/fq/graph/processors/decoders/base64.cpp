/*
 * Replaces a log line's raw bytes with their base64 decoding. The frame supplies the line view and
 * the tracking; Process tries two decoding modes and changes the line only after one succeeds.
 */
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

const frame::FrameDef kDecoderFrame{.suffix = "-base64-decoder", .component = "base64_decoder"};

class Decoder final : public frame::StreamProcessor {
 public:
  using StreamProcessor::StreamProcessor;

  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ViewLogLine(item);
    if (!line) return std::move(line.error());
    auto decoded = codec::DecodeStdBase64(line->raw, true);
    // The second mode runs only when the first fails, and its error is the one reported if both
    // do.
    if (!decoded) decoded = codec::DecodeStdBase64(line->raw, false);
    if (!decoded) {
      // Recorded before returning, since Failure only carries the error onward.
      KeepTrack(decoded.error());
      return frame::Failure(decoded.error());
    }
    line->log->UpdateRaw(*decoded);
    Hit();
    return frame::Pass();
  }
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewDecoder(const DecoderRuntime& rt,
                                                           std::string_view name) {
  auto f = frame::NewFrame(rt, name, kDecoderFrame);
  if (!f) return std::unexpected(f.error());
  return std::make_shared<Decoder>(std::move(*f));
}

}  // namespace fq::graph::processors::decoders
