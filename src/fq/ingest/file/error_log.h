// Logging of an error that recurs at every read cycle (an unreadable file, a path that became
// a FIFO): the first occurrence is logged at once, the same error again at most once per
// interval with how often it occurred since, and a different error at once.
#pragma once

#include <cstdint>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::file {

inline constexpr Duration kRepeatedErrorLogInterval = std::chrono::minutes(1);

// Used by one task at a time.
class RepeatedErrorLog {
 public:
  RepeatedErrorLog(runtime::Logger& logger, Clock& clock,
                   Duration interval = kRepeatedErrorLogInterval)
      : logger_(logger), clock_(clock), interval_(interval) {}

  void Error(const fq::Error& err);
  // The read succeeded again: a count still untold is logged, and the next error is logged at
  // once.
  void Clear();

 private:
  void Flush();

  runtime::Logger& logger_;
  Clock& clock_;
  Duration interval_;
  std::string last_;
  int64_t untold_ = 0;  // occurrences of `last_` since it was last logged
  MonoTime logged_at_{};
};

}  // namespace fq::ingest::file
