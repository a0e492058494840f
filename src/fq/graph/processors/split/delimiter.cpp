#include "fq/graph/processors/split/delimiter.h"

#include "fq/base/format.h"

namespace fq::graph::processors {
namespace {

// The length of the UTF-8 character at the start of `s`; a byte that starts no valid sequence
// counts as one character of its own.
size_t CharLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = b0 < 0x80           ? 1
             : (b0 >> 5) == 0x6  ? 2
             : (b0 >> 4) == 0xE  ? 3
             : (b0 >> 3) == 0x1E ? 4
                                 : 0;
  if (n <= 1 || n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::vector<std::string_view> SplitWithDelimiter(std::string_view raw, std::string_view delimiter) {
  std::vector<std::string_view> pieces;
  if (delimiter.empty()) {
    while (!raw.empty()) {
      size_t n = CharLength(raw);
      pieces.push_back(raw.substr(0, n));
      raw.remove_prefix(n);
    }
    return pieces;
  }
  size_t start = 0;
  while (true) {
    size_t at = raw.find(delimiter, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(raw.substr(start, at - start));
    start = at + delimiter.size();
  }
  pieces.push_back(raw.substr(start));
  return pieces;
}

Result<std::shared_ptr<DelimiterProcessor>> NewDelimiterProcessor(
    const DelimiterProcessorRuntime& runtime, std::string_view node_name,
    std::string_view delimiter) {
  static const frame::FrameDef kDef{
      .suffix = "-split-with-delimiter-processor",
      .component = "split_with_delimiter_processor",
      .health = {.ratio = true, .processed = true, .last_error = false}};
  auto f = frame::NewFrame(runtime, node_name, kDef);
  if (!f) return std::unexpected(f.error());
  return std::make_shared<DelimiterProcessor>(std::move(*f), std::string(delimiter));
}

ProcessResult DelimiterProcessor::Process(const Context&, item::Item& item) {
  auto line = ViewLogLine(item);
  if (!line) return std::move(line.error());
  // The pieces view the input's bytes, which stay as they are: only the copies change, and
  // each copy has a data map of its own.
  const std::vector<std::string_view> pieces = SplitWithDelimiter(line->raw, delimiter_);
  item::Items copies;
  copies.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    std::unique_ptr<item::Item> copy = line->log->DeepCopy();
    // A piece that is the whole line is what the copy already holds.
    const bool whole = piece.data() == line->raw.data() && piece.size() == line->raw.size();
    if (auto* copy_log = dynamic_cast<item::LogItem*>(copy.get()); copy_log && !whole) {
      copy_log->UpdateRaw(piece);
    }
    copies.push_back(std::move(copy));
  }
  Hit();
  return frame::NewItems(std::move(copies));
}

}  // namespace fq::graph::processors
