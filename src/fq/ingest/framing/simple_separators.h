// The two framers without record buffers: NoOp emits every line alone; Regex joins the lines
// of pattern-led groups inside one chunk.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "fq/base/duration.h"
#include "fq/ingest/framing/preprocessor.h"
#include "fq/ingest/framing/separator.h"
#include "fq/runtime/logger.h"

namespace fq {
class Regex;
}  // namespace fq

namespace fq::ingest::framing {

class NoOp final : public Separator {
 public:
  NoOp(runtime::Logger& logger, Preprocessor preprocessor)
      : logger_(logger), preprocessor_(std::move(preprocessor)) {}

  int64_t GetBufferedInputLength() const override { return preprocessor_.IncompleteLength(); }
  LinesWithTimeStamps Process(std::string_view chunk) override;
  model::BufferStat Stats() const override { return {}; }
  int64_t CutLines() const override { return preprocessor_.CutLines(); }
  // The plain split (no container format).
  bool FramesLinesAlone() const override { return preprocessor_.plain(); }
  void Release() override {
    preprocessor_.Release();
    out_.Release();
  }

 private:
  runtime::Logger& logger_;
  Preprocessor preprocessor_;
  ResultBuilder out_;
  size_t last_lines_ = 0;  // lines of the last chunk: the next one's room
};

class Regex final : public Separator {
 public:
  // Fails when the anchored pattern does not compile. `multiline_number` bounds the run of
  // continuation lines after one line start.
  static Result<std::unique_ptr<Regex>> New(int64_t multiline_number, std::string_view pattern,
                                            Preprocessor preprocessor,
                                            std::optional<Duration> late_arrival);

  int64_t GetBufferedInputLength() const override { return preprocessor_.IncompleteLength(); }
  LinesWithTimeStamps Process(std::string_view chunk) override;
  model::BufferStat Stats() const override { return {}; }
  int64_t CutLines() const override { return preprocessor_.CutLines(); }
  void Release() override {
    preprocessor_.Release();
    out_.Release();
  }
  bool Broken() const { return isRegexBroken_; }

 private:
  Regex(int64_t multiline_number, std::shared_ptr<const fq::Regex> pattern,
        Preprocessor preprocessor, std::optional<Duration> late_arrival);

  int64_t multilineNumber_;
  std::shared_ptr<const fq::Regex> LinePattern_;
  bool isRegexBroken_ = false;
  Preprocessor preprocessor_;
  std::optional<Duration> ignoreOlderThanThreshold_;
  ResultBuilder out_;
};

}  // namespace fq::ingest::framing
