#include "fq/graph/processors/split/delimiter.h"

#include "fq/base/format.h"

namespace fq::graph::processors {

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

// The line as a log item of its own, as a copy of `log` (the item's log view) is: the line's
// own contents when they may be taken (Item::KeepApart), also from the input's decorator around
// the log item, which the piece goes on without.
std::unique_ptr<item::Item> DelimiterProcessor::KeepLine(item::Item& item,
                                                         item::LogItem& log) const {
  if (&log == &item) return item.KeepApart();
  if (auto* decorator = dynamic_cast<item::Decorator*>(&item);
      decorator != nullptr && factory().AsLogItem(decorator->Wrapped()) != nullptr) {
    std::unique_ptr<item::Item> kept = item.KeepApart();  // a decorator, as its copy is
    return static_cast<item::Decorator&>(*kept).ReleaseWrapped();
  }
  return log.DeepCopy();
}

// One piece, the whole line, which is what a copy already holds. When the line was given up to
// the call, its own contents take the copy's place: the caller reads no more of them, and the
// new item counts its size apart, as a copy would.
ProcessResult DelimiterProcessor::WholeLine(item::Item& item, item::LogItem& log) const {
  // Made in place and returned as itself: NewItems would move the one-entry batch twice.
  ProcessResult r;
  r.Items.reserve(1);
  std::unique_ptr<item::Item>& copy = r.Items.emplace_back(KeepLine(item, log));
  copy->SetAck(item.Ack());  // the piece stands for the line: it holds its acknowledgement
  Hit();
  return r;
}

ProcessResult DelimiterProcessor::Process(const Context&, item::Item& item) {
  auto line = ReadLogLine(item);
  if (!line) return std::move(line.error());
  if (!delimiter_.empty() && line->raw.find(delimiter_) == std::string_view::npos) {
    return WholeLine(item, *line->log);
  }
  item::Items copies;
  // The pieces view the input's bytes, which stay as they are: only the copies change, and
  // each copy has a data map of its own.
  const std::vector<std::string_view> pieces = SplitWithDelimiter(line->raw, delimiter_);
  copies.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    std::unique_ptr<item::Item> copy = line->log->DeepCopy();
    copy->SetAck(item.Ack());  // the pieces stand for the line: they hold its acknowledgement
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
