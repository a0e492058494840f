// A token-bucket rate limiter on the injected clock: `rate` tokens a second, at most `burst`
// saved up. Wait takes one token, sleeping on the clock when none is left; the sleep is bounded
// by the context, and a wait that would outlast the context's deadline fails at once.
#pragma once

#include <memory>
#include <mutex>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::stores::aws::cloudwatch {

// Anything with a blocking, context-bounded wait.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual Result<void> Wait(const Context& ctx) = 0;
};

class TokenBucket final : public RateLimiter {
 public:
  // A rate or burst of zero or less never grants a token: every Wait fails.
  TokenBucket(double rate_per_second, int burst, Clock& clock);
  Result<void> Wait(const Context& ctx) override;

 private:
  void Refill(MonoTime now);
  const double rate_;
  const int burst_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_;
  MonoTime last_;
};

std::shared_ptr<RateLimiter> NewTokenBucket(double rate_per_second, int burst, Clock& clock);

}  // namespace fq::stores::aws::cloudwatch
