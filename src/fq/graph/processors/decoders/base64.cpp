#include "fq/base/format.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool LineBreak(char c) { return c == '\r' || c == '\n'; }

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

void Emit(std::string& out, uint32_t acc, int digits) {
  // `digits` six-bit digits are in the low bits of acc.
  acc <<= 6 * (4 - digits);
  out.push_back(static_cast<char>(acc >> 16));
  if (digits > 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
  if (digits > 3) out.push_back(static_cast<char>(acc & 0xFF));
}

const frame::FrameDef kDecoderFrame{.suffix = "-base64-decoder", .component = "base64_decoder"};

class Decoder final : public frame::StreamProcessor {
 public:
  using StreamProcessor::StreamProcessor;

  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ViewLogLine(item);
    if (!line) return std::move(line.error());
    auto decoded = DecodeStdBase64(line->raw, true);
    if (!decoded) decoded = DecodeStdBase64(line->raw, false);
    if (!decoded) {
      KeepTrack(decoded.error());
      return frame::Failure(decoded.error());
    }
    line->log->UpdateRaw(*decoded);
    Hit();
    return frame::Pass();
  }
};

}  // namespace

Result<std::string> DecodeStdBase64(std::string_view text, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (LineBreak(c)) continue;
    if (c == '=') {
      if (!padded || digits < 2) return Illegal(i);
      // One "=" after three digits, two after two; then only line breaks.
      int pads = 4 - digits;
      size_t j = i;
      for (; j < text.size() && pads > 0; ++j) {
        if (LineBreak(text[j])) continue;
        if (text[j] != '=') return Illegal(j);
        --pads;
      }
      if (pads > 0) return Illegal(text.size());
      for (; j < text.size(); ++j) {
        if (!LineBreak(text[j])) return Illegal(j);
      }
      Emit(out, acc, digits);
      return out;
    }
    const int v = Base64Value(c);
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++digits == 4) {
      Emit(out, acc, 4);
      acc = 0;
      digits = 0;
    }
  }
  if (digits == 0) return out;
  if (padded || digits == 1) return Illegal(text.size());
  Emit(out, acc, digits);
  return out;
}

Result<std::shared_ptr<frame::StreamProcessor>> NewDecoder(const DecoderRuntime& rt,
                                                           std::string_view name) {
  auto f = frame::NewFrame(rt, name, kDecoderFrame);
  if (!f) return std::unexpected(f.error());
  return std::make_shared<Decoder>(std::move(*f));
}

}  // namespace fq::graph::processors::decoders
