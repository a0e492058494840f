#include "fq/graph/processors/patterns/patterns.h"
#include "fq/text/patterns/log_level.h"

namespace fq::graph::processors::patterns {
namespace {

const frame::FrameDef kDetectorFrame{.suffix = "-log-level-detector",
                                     .component = "log_level_detector",
                                     .health = {.last_error = false}};

class Detector final : public frame::StreamProcessor {
 public:
  Detector(frame::Frame f, std::string field_name, std::string fallback, RegexPtr re)
      : StreamProcessor(std::move(f)),
        field_name_(std::move(field_name)),
        fallback_(std::move(fallback)),
        re_(std::move(re)) {}

  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ReadLogLine(item, /*count_misses=*/false);
    if (!line) return std::move(line.error());
    if (auto level = text::patterns::MatchConfiguredLevel(*re_, line->raw)) {
      // Copied before the item changes: the writes below may move the line's bytes.
      Write(*line->log, std::string(*level));
      Hit();
      return frame::Pass();
    }
    Miss();
    if (fallback_.empty()) return frame::Failure(Error(std::string(kNoLevelMatch)));
    Write(*line->log, fallback_);
    return frame::Pass();
  }

 private:
  void Write(item::LogItem& log, const std::string& level) const {
    log.UpdateLogLevelKey(field_name_);
    log.UpdateInternalFieldsValue(field_name_, level);
    log.GetData()->Set(field_name_, Value(level));
  }

  const std::string field_name_;
  const std::string fallback_;
  const RegexPtr re_;
};

}  // namespace

Result<std::shared_ptr<frame::StreamProcessor>> NewDetector(const DetectorRuntime& rt,
                                                            std::string_view name,
                                                            std::string field_name,
                                                            std::string fallback_value,
                                                            RegexPtr re) {
  auto f = frame::NewFrame(rt, name, kDetectorFrame);
  if (!f) return std::unexpected(f.error());
  if (!re) return Errorf("%s: no pattern", f->name);
  if (field_name.empty()) field_name = std::string(kDefaultLevelField);
  return std::make_shared<Detector>(std::move(*f), std::move(field_name), std::move(fallback_value),
                                    std::move(re));
}

}  // namespace fq::graph::processors::patterns
