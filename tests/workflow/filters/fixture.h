// A filter runtime on a fake clock and a capturing logger, and small helpers to run lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/model/event/manager.h"
#include "fq/workflow/filters/filters.h"
#include "support/capture_logger.h"

namespace fq::workflow::filters::test {

struct Env {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<model::AttributeProvider> attributes;

  RuntimePtr Rt() {
    return NewStaticRuntime({.logger = log,
                             .clock = &clock,
                             .tag = "tag",
                             .host = "host",
                             .events = events,
                             .attributes = attributes});
  }
};

inline model::Log Line(std::string_view raw) {
  model::Log log;
  log.RawData.assign(raw.begin(), raw.end());
  return log;
}

inline std::string Raw(const model::Log& log) { return std::string(RawText(log)); }

// The health value under `key` as a number (-1 when absent or not a number).
inline double Num(const fq::Health& h, std::string_view key) {
  const Value* v = h.Metrics.Find(key);
  if (v == nullptr) return -1;
  if (auto d = v->AsFloat64()) return *d;
  return -1;
}

}  // namespace fq::workflow::filters::test
