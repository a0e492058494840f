/*
 * Registers the three decoder types with the node registry and the catalogue. Each maker turns the
 * execution flow's runtime into the frame's view, calls the matching constructor function and
 * converts the result to the general processor pointer, passing errors through.
 */
#include "fq/base/format.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

using ProcessorPtr = Result<std::shared_ptr<Processor>>;

ProcessorPtr MakeDecoder(const ExecutionFlowRuntime& rt, const config::v3::Node& n) {
  return frame::AsProcessor(NewDecoder(frame::Runtime::From(rt), n.Name));
}

ProcessorPtr MakeDecompressor(const ExecutionFlowRuntime& rt, const config::v3::Node& n) {
  // Stands when the node gives no cap; a given one must be above zero before it is cast to an
  // unsigned size.
  size_t max_bytes = codec::kDefaultMaxDecompressedBytes;
  if (const auto& cap = n.Filter.MaxDecompressedSize) {
    if (cap->Bytes() <= 0) {
      return Errorf("invalid max_decompressed_size %q for processor: %s, it must be positive",
                    cap->String(), n.Name);
    }
    max_bytes = static_cast<size_t>(cap->Bytes());
  }
  return frame::AsProcessor(
      NewDecompressor(frame::Runtime::From(rt), n.Name, n.Filter.KeepLogIfFailed, max_bytes));
}

ProcessorPtr MakeFieldExtractor(const ExecutionFlowRuntime& rt, const config::v3::Node& n) {
  return frame::AsProcessor(NewFieldExtractor(frame::Runtime::From(rt), n.Name, n.Filter.FieldPath,
                                              n.Filter.KeepLogIfFailed));
}

}  // namespace

Result<void> RegisterDecoders(NodeRegistry& registry, nodespec::Manager& catalogue) {
  // Each minimal node is the smallest configuration of its type: only extract_json_field needs
  // more than a name and a type, because an empty path is refused.
  const Registration types[] = {
      {.type = "base64_decode",
       .kind = Kind::kProcessor,
       .processor = MakeDecoder,
       .minimal_node = "{name: n, type: base64_decode}"},
      {.type = "gzip_decompress",
       .kind = Kind::kProcessor,
       .processor = MakeDecompressor,
       .minimal_node = "{name: n, type: gzip_decompress}"},
      {.type = "extract_json_field",
       .kind = Kind::kProcessor,
       .processor = MakeFieldExtractor,
       .minimal_node = "{name: n, type: extract_json_field, field_path: message}"},
  };
  for (const auto& t : types) {
    // Stops at the first failure and returns it; types registered earlier in the loop are not
    // taken back.
    if (auto r = RegisterNodeType(registry, catalogue, t); !r) return r;
  }
  return {};
}

}  // namespace fq::graph::processors::decoders
