/*
 * Hands out tokens from a bucket that is refilled, whenever someone waits, by the time passed
 * since the last refill. A caller that finds no token books one in advance and sleeps outside the
 * lock.
 */
#include "fq/stores/aws/cloudwatch/limiter.h"

#include <algorithm>

#include "fq/base/format.h"

namespace fq::stores::aws::cloudwatch {

TokenBucket::TokenBucket(double rate_per_second, int burst, Clock& clock)
    : rate_(rate_per_second), burst_(burst), clock_(clock), tokens_(burst), last_(clock.MonotonicNow()) {}

// The caller must hold mu_. At 2 tokens a second, 1.5 seconds add 3, capped at burst_.
void TokenBucket::Refill(MonoTime now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (elapsed > 0) tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
}

Result<void> TokenBucket::Wait(const Context& ctx) {
  if (rate_ <= 0 || burst_ <= 0) {
    return Errorf("rate: Wait(n=1) exceeds limiter's burst %d", std::max(burst_, 0));
  }
  if (auto err = ctx.Err()) return *err;
  Duration wait{0};
  {
    std::lock_guard lock(mu_);
    Refill(clock_.MonotonicNow());
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return Ok();
    }
    // Bookings push tokens_ below zero: at rate 2 and 0 tokens the first caller waits 0.5 s and
    // leaves -1, so the next waits 1 s.
    wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
    if (auto deadline = ctx.Deadline(); deadline && clock_.Now() + wait > *deadline) {
      return Errorf("rate: Wait(n=1) would exceed context deadline");
    }
    // The token is reserved now; later callers queue behind it.
    tokens_ -= 1;
  }
  if (auto slept = clock_.Sleep(ctx, wait); !slept) {
    std::lock_guard lock(mu_);
    tokens_ += 1;  // the reservation is given back
    return slept.error();
  }
  return Ok();
}

std::shared_ptr<RateLimiter> NewTokenBucket(double rate_per_second, int burst, Clock& clock) {
  return std::make_shared<TokenBucket>(rate_per_second, burst, clock);
}

}  // namespace fq::stores::aws::cloudwatch
