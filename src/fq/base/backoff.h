// Exponential backoff and synchronous retry.
//
//   auto sent = DoWithExpBackoffC(ctx, [&]() -> Result<void> { return Push(batch); },
//                                 500ms, 10s);
//
// An operation ends the retrying itself when its failure cannot be cured by another attempt:
// it finds a NonRetryableError in the error chain, keeps the wrapped error for its caller and
// returns success.
#pragma once

#include <functional>
#include <optional>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq {

// Marks a failure that another attempt cannot cure. Found along a wrap chain with
// `err.Find<NonRetryableError>()`, which gives back the wrapped error as `err`.
struct NonRetryableError : ErrorDetail {
  explicit NonRetryableError(Error e) : err(std::move(e)) {}
  Error err;
};

// An error with `err`'s text that wraps it and carries the NonRetryableError mark.
Error MarkNonRetryable(Error err);
// The wrapped error when `err`'s chain holds the mark.
std::optional<Error> FindNonRetryable(const Error& err);

// A failure that names how long the other side asked to be left alone (an HTTP answer's
// "Retry-After"): the retry pauses at least `wait`, and gives up at once when that pause would
// end after its budget. Found along a wrap chain like NonRetryableError.
struct RetryAfterDetail : ErrorDetail {
  explicit RetryAfterDetail(Duration w) : wait(w) {}
  Duration wait;
};
// An error with `err`'s text that wraps it and asks for a pause of at least `wait`.
Error WithRetryAfter(Error err, Duration wait);
// The pause `err`'s chain asks for.
std::optional<Duration> FindRetryAfter(const Error& err);

// Uniform draws from [0, 1).
using RandomSource = std::function<double()>;
// A per-thread generator seeded from the system.
RandomSource DefaultRandomSource();

// The randomised exponential pauses between attempts. One per retry; not shared.
class BackoffPolicy {
 public:
  explicit BackoffPolicy(Clock& clock = SystemClock(), RandomSource random = nullptr);

  // Settings take effect at the next Reset.
  Duration initial_interval = std::chrono::milliseconds(500);
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  Duration max_interval = std::chrono::seconds(60);
  Duration max_elapsed_time = std::chrono::minutes(15);  // 0: no budget

  // The interval restarts from the initial interval and the budget from now.
  void Reset();
  // The next pause, or nullopt when the budget since the last reset is spent.
  std::optional<Duration> Next();

  Duration current_interval() const { return current_; }
  Duration Elapsed() const { return clock_.MonotonicNow() - start_; }

 private:
  Clock& clock_;
  RandomSource random_;
  Duration current_{0};
  MonoTime start_;
};

// The policy of the asynchronous retry queue: initial interval 50ms, the given budget.
BackoffPolicy NewExpBackoff(Duration max_retry_time, Clock& clock = SystemClock(),
                            RandomSource random = nullptr);

using RetryOperation = std::function<Result<void>()>;

// Runs `op` until it succeeds or the budget `max_elapsed` (0: none) since the start is spent;
// then returns the last attempt's error. Blocks for every pause; a failure that carries a
// RetryAfterDetail lengthens the pause after it.
Result<void> DoWithExpBackoff(const RetryOperation& op, Duration initial_interval,
                              Duration max_elapsed, Clock& clock = SystemClock(),
                              RandomSource random = nullptr);

// As DoWithExpBackoff on ctx's clock; the end of ctx also ends the retry (the operation still
// runs once), and a pause that would pass ctx's deadline is not taken.
Result<void> DoWithExpBackoffC(const Context& ctx, const RetryOperation& op,
                               Duration initial_interval, Duration max_elapsed,
                               RandomSource random = nullptr);

}  // namespace fq
