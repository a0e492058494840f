/*
 * Error and Clear both call Flush before changing last_, because Flush prints the pending count
 * with that text.
 */
#include "fq/ingest/file/error_log.h"

#include "fq/base/format.h"

namespace fq::ingest::file {

void RepeatedErrorLog::Error(const fq::Error& err) {
  const std::string& text = err.message();
  const MonoTime now = clock_.MonotonicNow();
  if (text != last_) {
    Flush();
    logger_.Error("%v", text);
    last_ = text;
    logged_at_ = now;
    return;
  }
  ++untold_;
  // Checked only when an error arrives: with a one-minute interval, repeats 20, 40 and 60 seconds
  // after the first give one line, at 60, saying 3 times.
  if (now - logged_at_ >= interval_) {
    const Duration since = std::chrono::duration_cast<std::chrono::seconds>(now - logged_at_);
    logger_.Error("%v (repeated %d times in the last %v)", text, untold_, since);
    untold_ = 0;
    logged_at_ = now;
  }
}

void RepeatedErrorLog::Flush() {
  if (untold_ > 0) {
    logger_.Error("%v (repeated %d more times before it stopped)", last_, untold_);
  }
  untold_ = 0;
}

void RepeatedErrorLog::Clear() {
  if (last_.empty()) return;
  Flush();
  last_.clear();
}

}  // namespace fq::ingest::file
