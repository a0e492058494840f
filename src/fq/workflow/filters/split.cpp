/*
 * Splits one log line at a delimiter and sends the pieces on as separate logs in place of the
 * original. A line that does not split passes through unchanged.
 */
#include "fq/base/ascii.h"
#include "fq/base/string_ext.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

class SplitWithDelimiterFilter final : public frame::Processor {
 public:
  SplitWithDelimiterFilter(RuntimePtr rt, std::string_view name, std::string delimiter)
      : Processor(std::move(rt), name,
                  {.suffix = "-split-with-delimiter-filter",
                   .component = "split_with_delimiter"}),
        delimiter_(std::move(delimiter)) {}

  LogProcessResult Process(model::Log& log) override {
    const auto pieces = SplitWithDelimiter(RawText(log), delimiter_);
    if (pieces.size() <= 1) {
      // A line that holds one record goes on as it is: with the default line-feed delimiter
      // dropping it would lose every single-record line.
      Miss();
      return frame::ContinueResult;
    }
    LogProcessResult r;
    // The original line ends here and the copies in MultiLog take its place, so their content is
    // not processed twice.
    r.StopProcessing = true;
    for (auto piece : pieces) {
      // Blank pieces make no log: "a", " " and "b" give two. If all pieces are blank, the line
      // still stops and yields none.
      if (ascii::TrimSpace(piece).empty()) continue;
      // Copying from the incoming log carries its other data over; just the raw bytes differ.
      r.MultiLog.push_back(log.CopyWithRawData(std::vector<uint8_t>(piece.begin(), piece.end())));
    }
    if (logger().TraceOn()) {
      logger().Trace("%s generated %d logs from incoming log message. Logs: %+v", Name(),
                     r.MultiLog.size(), frame::LogsText(r.MultiLog));
    }
    Hit();
    return r;
  }

 protected:
  std::string StartLine() const override {
    return Sprintf("%s started with delimiter %q", Name(), delimiter_);
  }

 private:
  const std::string delimiter_;
};

}  // namespace

Result<ProcessorPtr> NewSplitWithDelimiterFilter(RuntimePtr rt, std::string_view name,
                                                 std::string delimiter) {
  return frame::Make<SplitWithDelimiterFilter>(std::move(rt), name, std::move(delimiter));
}

}  // namespace fq::workflow::filters
