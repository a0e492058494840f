#include "fq/base/format.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

using Made = Result<std::shared_ptr<frame::StreamProcessor>>;

Made MakeDecoder(const frame::ProcessorView& view, const config::v3::Node& n) {
  return NewDecoder(view, n.Name);
}

struct DecompressorSettings {
  std::string name;
  bool keep_log_if_failed = false;
  size_t max_bytes = codec::kDefaultMaxDecompressedBytes;
};

Result<DecompressorSettings> ParseDecompressor(const config::v3::Node& n) {
  DecompressorSettings s{n.Name, n.Filter.KeepLogIfFailed};
  if (const auto& cap = n.Filter.MaxDecompressedSize) {
    if (cap->Bytes() <= 0) {
      return Errorf("invalid max_decompressed_size %q for processor: %s, it must be positive",
                    cap->String(), n.Name);
    }
    s.max_bytes = static_cast<size_t>(cap->Bytes());
  }
  return s;
}

Made MakeDecompressor(const frame::ProcessorView& view, const DecompressorSettings& s) {
  return NewDecompressor(view, s.name, s.keep_log_if_failed, s.max_bytes);
}

Made MakeFieldExtractor(const frame::ProcessorView& view, const config::v3::Node& n) {
  return NewFieldExtractor(view, n.Name, n.Filter.FieldPath, n.Filter.KeepLogIfFailed);
}

}  // namespace

NodeType Base64DecodeNodeType() {
  return MakeNodeType("base64_decode", Kind::kProcessor, KeepNode, MakeDecoder);
}

NodeType GzipDecompressNodeType() {
  return MakeNodeType("gzip_decompress", Kind::kProcessor, ParseDecompressor, MakeDecompressor);
}

NodeType ExtractJsonFieldNodeType() {
  return MakeNodeType("extract_json_field", Kind::kProcessor, KeepNode, MakeFieldExtractor);
}

}  // namespace fq::graph::processors::decoders
