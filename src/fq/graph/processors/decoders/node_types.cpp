/*
 * Describes the three decoder node types in one place: how a node's settings are read, how the
 * processor is made, and what the catalogue and the form show. Each public function chains these
 * parts onto MakeNodeType, whose parse step yields the value the make step receives. Base64 and
 * field extraction hand on the node itself through KeepNode, while gzip first reduces it to
 * checked settings.
 */
#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/decoders/decoders.h"

namespace fq::graph::processors::decoders {
namespace {

using Made = Result<std::shared_ptr<frame::StreamProcessor>>;

Made MakeDecoder(const frame::ProcessorView& view, const config::v3::Node& n) {
  return NewDecoder(view, n.Name);
}

// Holds only what the decompressor needs, so MakeDecompressor never sees the raw node.
struct DecompressorSettings {
  std::string name;
  bool keep_log_if_failed = false;
  size_t max_bytes = codec::kDefaultMaxDecompressedBytes;
};

Result<DecompressorSettings> ParseDecompressor(const config::v3::Node& n) {
  // Filled by position, name first and then the flag; max_bytes keeps its default unless the node
  // sets a cap.
  DecompressorSettings s{n.Name, n.Filter.KeepLogIfFailed};
  if (const auto& cap = n.Filter.MaxDecompressedSize) {
    // Rejected before the cast below, since a negative count would turn into a huge size_t and so
    // remove the cap in effect. Zero is refused as well.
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

namespace f = nodespec::forms;

// A decoder replaces each line with what it decodes, and routes a line it cannot decode.
nodespec::Listing DecoderListing(std::string release, std::string visibility = {}) {
  return {.subcategories = {"transformations"},
          .in = {"log"},
          .out = {"log"},
          .release = std::move(release),
          .visibility = std::move(visibility),
          .mutates = true,
          .paths = nodespec::SuccessFailurePaths()};
}

nodespec::Component Base64Form() {
  return f::FormBuilder("Base64 Decoder", "Decodes base64 encoded lines.", false).Done();
}

nodespec::Component GzipForm() {
  return f::FormBuilder("GZIP Decompressor", "Decompresses gzip compressed lines.", false).Done();
}

// The path is marked as required to match NewFieldExtractor, which refuses an empty one.
nodespec::Component ExtractJsonFieldForm() {
  return f::FormBuilder("Extract JSON Field", "Replaces lines with one field of their JSON.", false)
      .Field({.name = "field_path",
              .type = "text",
              .marks = f::kRequired,
              .help = "Path of the field."})
      .Field({.name = "keep_log_if_failed",
              .type = "bool",
              .help = "Keeps a line whose field cannot be read."})
      .Done();
}

}  // namespace

NodeType Base64DecodeNodeType() {
  return MakeNodeType("base64_decode", Kind::kProcessor, KeepNode, MakeDecoder)
      .Listed(DecoderListing("released"))
      .WithForm(Base64Form);
}

NodeType GzipDecompressNodeType() {
  // ParseDecompressor's result type must match the settings parameter of MakeDecompressor.
  return MakeNodeType("gzip_decompress", Kind::kProcessor, ParseDecompressor, MakeDecompressor)
      .Listed(DecoderListing("released"))
      .WithForm(GzipForm)
      .Defaulted({{.key = "max_decompressed_size",
                   .value = Size(codec::kDefaultMaxDecompressedBytes).String()}});
}

NodeType ExtractJsonFieldNodeType() {
  return MakeNodeType("extract_json_field", Kind::kProcessor, KeepNode, MakeFieldExtractor)
      .Listed(DecoderListing("beta", "advanced"))
      .WithForm(ExtractJsonFieldForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateExtractJSONFieldNode>);
}

}  // namespace fq::graph::processors::decoders
