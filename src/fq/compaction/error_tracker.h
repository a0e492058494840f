// The error count of the last minute and the last error of one compaction component.
#pragma once

#include <mutex>
#include <optional>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/metrics/rate_window.h"

namespace fq::compaction {

class ErrorTracker {
 public:
  explicit ErrorTracker(Clock& clock) : rate_(std::chrono::seconds(60), clock) {}
  // Takes the lock once more, so that the last writer is ordered before the end where the race
  // checker can see it: a writer may be a handler thread of the RPC library, whose own end the
  // checker does not follow.
  ~ErrorTracker() { std::lock_guard lock(mu_); }

  // Counts one error and keeps it as the last.
  void Record(const Error& e) {
    rate_.Incr(1);
    Keep(e);
  }
  // Keeps the error as the last without counting it.
  void Keep(const Error& e) {
    std::lock_guard lock(mu_);
    last_ = e;
  }
  int64_t Rate() const { return rate_.Rate(); }
  // The last error's text, or null before the first.
  Value LastError() const {
    std::lock_guard lock(mu_);
    return last_ ? Value(last_->message()) : Value();
  }
  std::string LastErrorText() const {
    std::lock_guard lock(mu_);
    return last_ ? last_->message() : std::string("<nil>");
  }

 private:
  metrics::RateWindow rate_;
  mutable std::mutex mu_;
  std::optional<Error> last_;
};

}  // namespace fq::compaction
