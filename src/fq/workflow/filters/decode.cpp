#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

class Base64DecodeFilter final : public frame::Processor {
 public:
  Base64DecodeFilter(RuntimePtr rt, std::string_view name)
      : Processor(std::move(rt), name,
                  {.suffix = "-base64-decode-filter", .component = "base64_decode_filter",
                   .stop_line = true}) {}

  LogProcessResult Process(model::Log& log) override {
    auto decoded = codec::DecodeStdBase64(RawText(log), /*padded=*/true);
    if (!decoded) decoded = codec::DecodeStdBase64(RawText(log), /*padded=*/false);
    if (!decoded) {
      Miss();
      return frame::StopResult;
    }
    SetRaw(log, *decoded);
    Hit();
    return frame::ContinueResult;
  }
};

class GzipDecompressorFilter final : public frame::Processor {
 public:
  GzipDecompressorFilter(RuntimePtr rt, std::string_view name, bool required)
      : Processor(std::move(rt), name,
                  {.suffix = "-gzip-decompressor-filter", .component = "gzip_decompressor_filter",
                   .family = frame::Family::kErrors}),
        required_(required) {}

  LogProcessResult Process(model::Log& log) override {
    auto reader = codec::GzipReader::Open(RawText(log));
    if (!reader) return Fail(reader.error());
    // Capped, so a small line cannot expand into an unbounded allocation.
    auto plain = reader->ReadAll(codec::kDefaultMaxDecompressedBytes);
    if (!plain) return Fail(plain.error());
    SetRaw(log, *plain);
    Success();
    return frame::ContinueResult;
  }

 private:
  LogProcessResult Fail(const fq::Error& err) {
    TrackErr(Errorf("%s: %v", Name(), err));
    return required_ ? frame::StopResult : frame::ContinueResult;
  }

  const bool required_;
};

}  // namespace

Result<ProcessorPtr> NewBase64DecodeFilter(RuntimePtr rt, std::string_view name) {
  return frame::Make<Base64DecodeFilter>(std::move(rt), name);
}

Result<ProcessorPtr> NewGzipDecompressorFilter(RuntimePtr rt, std::string_view name,
                                               bool required) {
  return frame::Make<GzipDecompressorFilter>(std::move(rt), name, required);
}

}  // namespace fq::workflow::filters
