// Processors that replace a log line's raw bytes by what they encode: base64 decoding, gzip
// decompression, and the text at a JSON path (one copy of the item per element when the path
// runs over an array with "[*]").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/codec/gzip.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/registry.h"

namespace fq::graph::processors::decoders {

using DecoderRuntime = frame::ProcessorView;
using DecompressorRuntime = frame::ProcessorView;
using FieldExtractorRuntime = frame::ProcessorView;

Result<std::shared_ptr<frame::StreamProcessor>> NewDecoder(const DecoderRuntime& rt,
                                                           std::string_view name);

// `max_bytes` caps what one payload may inflate to; beyond it the item fails.
Result<std::shared_ptr<frame::StreamProcessor>> NewDecompressor(
    const DecompressorRuntime& rt, std::string_view name, bool keep_log_if_failed,
    size_t max_bytes = codec::kDefaultMaxDecompressedBytes);

Result<std::shared_ptr<frame::StreamProcessor>> NewFieldExtractor(const FieldExtractorRuntime& rt,
                                                                  std::string_view name,
                                                                  std::string field_path,
                                                                  bool keep_log_if_failed);

// The node types "base64_decode", "gzip_decompress" and "extract_json_field".
NodeType Base64DecodeNodeType();
NodeType GzipDecompressNodeType();
NodeType ExtractJsonFieldNodeType();

}  // namespace fq::graph::processors::decoders
