/*
 * Finds a line's log level and stores it as a field, leaving the raw text alone and letting the
 * line continue whether or not a level was found. The first processor uses a configured pattern,
 * field name and fallback, and also records in LogLevelKey which field holds the level. The second
 * uses a built-in scan, writes to a fixed field and stores the word in capitals.
 */
#include <algorithm>

#include "fq/base/ascii.h"
#include "fq/text/patterns/log_level.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

class LogLevelDetector final : public frame::Processor {
 public:
  LogLevelDetector(RuntimePtr rt, std::string_view name, std::string field, std::string fallback,
                   RegexPtr re)
      : Processor(std::move(rt), name,
                  {.suffix = "-log-level-detector", .component = "log_level_detector"}),
        field_(field.empty() ? std::string("level") : std::move(field)),
        fallback_(std::move(fallback)),
        re_(std::move(re)),
        scan_(text::patterns::LevelScan::Of(*re_)) {}

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw = RawText(log);
    // When scan_ could be built for the pattern it answers alone; otherwise the expression itself
    // is run.
    if (auto level = scan_ ? scan_->Match(raw) : text::patterns::MatchConfiguredLevel(*re_, raw)) {
      Write(log, std::string(*level));
      Hit();
    } else {
      // With no match and an empty fallback, Fields and LogLevelKey stay as they came.
      if (!fallback_.empty()) Write(log, fallback_);
      Miss();
    }
    return frame::ContinueResult;
  }

 private:
  void Write(model::Log& log, std::string value) {
    log.LogLevelKey = field_;
    if (!log.Fields) log.Fields.emplace();
    (*log.Fields)[field_] = std::move(value);
  }

  const std::string field_;
  const std::string fallback_;
  // Must stay declared before scan_: members are initialized in this order, and scan_ is built
  // from *re_.
  const RegexPtr re_;
  const std::optional<text::patterns::LevelScan> scan_;  // re_ answered without the engine
};

class DefaultLogLevelDetector final : public frame::Processor {
 public:
  DefaultLogLevelDetector(RuntimePtr rt, std::string_view name)
      : Processor(std::move(rt), name,
                  {.suffix = "-default-log-level-detector",
                   .component = "default_log_level_detector",
                   .stop_line = true}) {}

  LogProcessResult Process(model::Log& log) override {
    const auto word = text::patterns::ExtractLogLevelRagelPattern(RawText(log));
    if (!log.Fields) log.Fields.emplace();
    if (word.empty()) {
      // The field is written even without a match, so after this step every line has a value here.
      SetField(*log.Fields, kLevelField, "UNKNOWN");
      Miss();
    } else {
      // A level word is at most five letters: its capitals are made on the stack.
      char upper[8];
      // The cap keeps a word longer than the buffer from overrunning it; warn gives size 4 and is
      // stored as WARN.
      const size_t size = std::min(word.size(), sizeof upper);
      for (size_t k = 0; k < size; ++k) upper[k] = ascii::ToUpper(word[k]);
      SetField(*log.Fields, kLevelField, std::string_view(upper, size));
      Hit();
    }
    return frame::ContinueResult;
  }

 private:
  static inline const std::string kLevelField = "level";
};

}  // namespace

Result<ProcessorPtr> NewLogLevelDetector(RuntimePtr rt, std::string_view name,
                                         std::string field_name, std::string fallback,
                                         RegexPtr pattern) {
  // Refused here because the constructor dereferences the pattern.
  if (!pattern) return Errorf("%s-log-level-detector: no pattern", name);
  return frame::Make<LogLevelDetector>(std::move(rt), name, std::move(field_name),
                                       std::move(fallback), std::move(pattern));
}

Result<ProcessorPtr> NewDefaultLogLevelDetector(RuntimePtr rt, std::string_view name) {
  return frame::Make<DefaultLogLevelDetector>(std::move(rt), name);
}

}  // namespace fq::workflow::filters
