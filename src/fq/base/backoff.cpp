#include "fq/base/backoff.h"

#include <algorithm>
#include <random>

namespace fq {

Error MarkNonRetryable(Error err) {
  std::string text = err.message();
  auto mark = std::make_shared<const NonRetryableError>(err);
  return Error(std::move(text), std::move(err)).WithDetail(std::move(mark));
}

std::optional<Error> FindNonRetryable(const Error& err) {
  if (const auto* mark = err.Find<NonRetryableError>()) return mark->err;
  return std::nullopt;
}

Error WithRetryAfter(Error err, Duration wait) {
  std::string text = err.message();
  auto mark = std::make_shared<const RetryAfterDetail>(std::max(wait, Duration::zero()));
  return Error(std::move(text), std::move(err)).WithDetail(std::move(mark));
}

std::optional<Duration> FindRetryAfter(const Error& err) {
  if (const auto* mark = err.Find<RetryAfterDetail>()) return mark->wait;
  return std::nullopt;
}

RandomSource DefaultRandomSource() {
  return [] {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  };
}

BackoffPolicy::BackoffPolicy(Clock& clock, RandomSource random)
    : clock_(clock), random_(random ? std::move(random) : DefaultRandomSource()) {
  Reset();
}

void BackoffPolicy::Reset() {
  current_ = initial_interval;
  start_ = clock_.MonotonicNow();
}

std::optional<Duration> BackoffPolicy::Next() {
  if (max_elapsed_time != Duration::zero() && Elapsed() > max_elapsed_time) return std::nullopt;
  const double c = static_cast<double>(current_.count());
  const double delta = randomization_factor * c;
  const double low = c - delta;
  const double high = c + delta;
  const Duration pause(static_cast<int64_t>(low + random_() * (high - low + 1)));
  if (c >= static_cast<double>(max_interval.count()) / multiplier) {
    current_ = max_interval;
  } else {
    current_ = Duration(static_cast<int64_t>(c * multiplier));
  }
  return pause;
}

BackoffPolicy NewExpBackoff(Duration max_retry_time, Clock& clock, RandomSource random) {
  BackoffPolicy policy(clock, std::move(random));
  policy.initial_interval = std::chrono::milliseconds(50);
  policy.max_elapsed_time = max_retry_time;
  policy.Reset();
  return policy;
}

namespace {

Result<void> Retry(const Context& ctx, const RetryOperation& op, Duration initial_interval,
                   Duration max_elapsed, Clock& clock, RandomSource random, bool with_context) {
  BackoffPolicy policy(clock, std::move(random));
  policy.initial_interval = initial_interval;
  policy.max_elapsed_time = max_elapsed;
  policy.randomization_factor = 0.5;
  policy.Reset();
  std::unique_ptr<Timer> timer;
  for (;;) {
    Result<void> attempt = op();
    if (attempt) return attempt;
    if (with_context && ctx.IsDone()) return attempt;
    std::optional<Duration> pause = policy.Next();
    if (!pause) return attempt;
    if (auto asked = FindRetryAfter(attempt.error())) {
      // An attempt the other side asked not to see before the budget ends is not made.
      if (max_elapsed != Duration::zero() && policy.Elapsed() + *asked > max_elapsed) {
        return attempt;
      }
      pause = std::max(*pause, *asked);
    }
    if (with_context) {
      if (auto deadline = ctx.Deadline(); deadline && *deadline - clock.Now() < *pause) {
        return attempt;
      }
    }
    if (*pause > Duration::zero()) {
      if (!timer) {
        auto made = clock.NewTimer(*pause);
        if (!made) return attempt;
        timer = std::move(*made);
      } else if (!timer->Reset(*pause)) {
        return attempt;
      }
      std::optional<WallTime> fired;
      if (Select({RecvCase(timer->C(), fired), DoneCase(ctx)}) == 1) return attempt;
    }
  }
}

}  // namespace

Result<void> DoWithExpBackoff(const RetryOperation& op, Duration initial_interval,
                              Duration max_elapsed, Clock& clock, RandomSource random) {
  return Retry(Background(), op, initial_interval, max_elapsed, clock, std::move(random), false);
}

Result<void> DoWithExpBackoffC(const Context& ctx, const RetryOperation& op,
                               Duration initial_interval, Duration max_elapsed,
                               RandomSource random) {
  return Retry(ctx, op, initial_interval, max_elapsed, ctx.clock(), std::move(random), true);
}

}  // namespace fq
