// The processor of "split_with_delimiter" nodes: cuts a log item's raw bytes at every
// occurrence of a literal delimiter and passes on one copy of the item per piece.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/string_ext.h"
#include "fq/graph/processors/frame/frame.h"

namespace fq::graph::processors {

using DelimiterProcessorRuntime = frame::ProcessorView;

class DelimiterProcessor final : public frame::StreamProcessor {
 public:
  DelimiterProcessor(frame::Frame f, std::string delimiter)
      : StreamProcessor(std::move(f)), delimiter_(std::move(delimiter)) {}
  ProcessResult Process(const Context& ctx, item::Item& item) override;

 private:
  std::unique_ptr<item::Item> KeepLine(item::Item& item, item::LogItem& log) const;
  // The result for a line that holds no delimiter (`log` its log view).
  ProcessResult WholeLine(item::Item& item, item::LogItem& log) const;

  const std::string delimiter_;
};

// Fails only when the view lacks its logger or item factory.
Result<std::shared_ptr<DelimiterProcessor>> NewDelimiterProcessor(
    const DelimiterProcessorRuntime& runtime, std::string_view node_name,
    std::string_view delimiter);

}  // namespace fq::graph::processors
