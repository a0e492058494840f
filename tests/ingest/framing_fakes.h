// A runtime view for the framers built from fakes: a capture logger, a fake clock and fixed
// settings.
#pragma once

#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/ingest/framing/runtime.h"
#include "fq/ingest/framing/separator.h"
#include "support/capture_logger.h"

namespace fq::ingest::framing::testing {

using CaptureLogger = fq::test::CaptureLogger;

struct FakeRuntime final : SeparatorRuntime {
  runtime::Logger& Logger() const override { return logger; }
  int64_t GetMaxIncompleteLineBufferSize() const override { return max_incomplete; }
  bool GetRunningConfigTest() const override { return config_test; }
  Size GetMultilineByteSize() const override { return multiline_bytes; }
  int64_t GetMultilineSize() const override { return multiline_lines; }
  Clock& GetClock() const override { return clock; }

  mutable CaptureLogger logger;
  mutable FakeClock clock;
  int64_t max_incomplete = 10000;
  bool config_test = false;
  Size multiline_bytes = Size(10000);
  int64_t multiline_lines = 250;
};

// Lines and times of a result side by side, for readable failures.
struct Framed {
  std::vector<std::string> lines;
  std::vector<int64_t> times;
  friend bool operator==(const Framed&, const Framed&) = default;
};

inline std::vector<std::string> Texts(const LinesWithTimeStamps& r) {
  return {r.Lines.begin(), r.Lines.end()};
}

inline Framed Of(const LinesWithTimeStamps& r) { return {Texts(r), r.TimeStamp}; }

inline void PrintTo(const Framed& f, std::ostream* os) {
  *os << "{";
  for (size_t i = 0; i < f.lines.size(); ++i) {
    *os << (i ? ", " : "") << '"' << f.lines[i] << '"';
    if (i < f.times.size()) *os << "@" << f.times[i];
  }
  *os << "}";
}

}  // namespace fq::ingest::framing::testing
