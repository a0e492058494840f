// A background send queue with item expiry and exponential backoff: producers add requests
// without waiting, one sender task hands everything that has gathered to the send function as
// one batch, retries what it returns undelivered with backoff (first pause about 50 ms, growing
// 1.5 times up to 60 s, for at most `max_retry_time` since the last failure or new item) and drops
// what expired or what it gave up on, counting both.
//
//   AsyncRetry<Request> retry("svc|errors", health, logger, 1min,
//       [&](std::vector<DataAndExpiration<Request>> batch) -> ProcessOutcome<Request> {
//         if (auto sent = Send(batch); !sent) return {std::move(batch), sent.error()};
//         return {};
//       });
//   retry.Start();  retry.Add(std::make_shared<Request>(...), clock.Now() + 1min);
//
// Add never blocks: a stopped queue keeps the item for its next start, and at most
// kAsyncRetryMaxPending items wait (the oldest beyond are dropped and counted).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fq/base/backoff.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::model {
class HealthManager;
}
namespace fq::runtime {
class Logger;
}

namespace fq::net {

inline constexpr size_t kAsyncRetryMaxPending = 10'000;

struct AsyncRetryOptions {
  // SystemClock() when null: every time, timer and backoff pause comes from it.
  Clock* clock = nullptr;
  // The backoff's jitter; the default per-thread source when empty.
  RandomSource random{};
  size_t max_pending = kAsyncRetryMaxPending;
};

template <class T>
struct DataAndExpiration {
  std::shared_ptr<const T> Data;
  // Expired once it is not after the current time; the zero time never expires.
  WallTime Expiration{};
};

template <class T>
struct ProcessOutcome {
  // With `err`, what to try again: the whole batch, the part from the first failure on, or the
  // failures (nothing: the failure is counted, not retried). Without it the batch is delivered.
  std::vector<DataAndExpiration<T>> undelivered;
  std::optional<Error> err;
};

// Called on the sender task, one call at a time, with the batch oldest first.
template <class T>
using AsyncProcessFunc = std::function<ProcessOutcome<T>(std::vector<DataAndExpiration<T>> batch)>;

namespace internal {

struct RetryEntry {
  std::shared_ptr<const void> data;
  WallTime expiration{};
};
struct RetryOutcome {
  std::vector<RetryEntry> undelivered;
  std::optional<Error> err;
};
using RetryFunc = std::function<RetryOutcome(std::vector<RetryEntry>)>;

// The queue without its element type.
class AsyncRetryCore;
std::shared_ptr<AsyncRetryCore> NewAsyncRetryCore(std::string user_name,
                                                  std::shared_ptr<model::HealthManager> health,
                                                  std::shared_ptr<runtime::Logger> logger,
                                                  Duration max_retry_time, RetryFunc fn,
                                                  AsyncRetryOptions options);
std::string CoreName(const AsyncRetryCore& core);
Result<void> CoreStart(AsyncRetryCore& core);
Result<void> CoreStop(AsyncRetryCore& core, const Context& deadline);
fq::Health CoreHealth(AsyncRetryCore& core);
void CoreAdd(AsyncRetryCore& core, RetryEntry entry);

}  // namespace internal

template <class T>
class AsyncRetry final : public Component {
 public:
  // Named "async_sender." + `user_name`; made stopped. The health manager and logger must be
  // set.
  AsyncRetry(std::string user_name, std::shared_ptr<model::HealthManager> health,
             std::shared_ptr<runtime::Logger> logger, Duration max_retry_time,
             AsyncProcessFunc<T> fn, AsyncRetryOptions options = {})
      : core_(internal::NewAsyncRetryCore(std::move(user_name), std::move(health),
                                          std::move(logger), max_retry_time, Erase(std::move(fn)),
                                          std::move(options))) {}
  ~AsyncRetry() override { (void)Stop(Background()); }

  std::string Name() const override { return internal::CoreName(*core_); }
  // Starts the sender task and registers the queue's health. Idempotent.
  Result<void> Start() override { return internal::CoreStart(*core_); }
  // Ends the sender task (waiting for a send in progress until the deadline) and deregisters;
  // what is queued is neither sent nor counted. Idempotent.
  Result<void> Stop(const Context& deadline) override {
    return internal::CoreStop(*core_, deadline);
  }
  // "ok" while running; the counters "num_data", "num_dropped_data", "num_requests",
  // "num_failed_requests", "num_retry_failures" and "avg_latency_ms".
  fq::Health Health() override { return internal::CoreHealth(*core_); }

  void Add(std::shared_ptr<const T> data, WallTime expiration) {
    internal::CoreAdd(*core_, {std::move(data), expiration});
  }

 private:
  static internal::RetryFunc Erase(AsyncProcessFunc<T> fn) {
    return [fn = std::move(fn)](std::vector<internal::RetryEntry> batch) {
      std::vector<DataAndExpiration<T>> typed;
      typed.reserve(batch.size());
      for (auto& e : batch) {
        typed.push_back({std::static_pointer_cast<const T>(std::move(e.data)), e.expiration});
      }
      ProcessOutcome<T> out = fn(std::move(typed));
      internal::RetryOutcome erased;
      erased.err = std::move(out.err);
      erased.undelivered.reserve(out.undelivered.size());
      for (auto& d : out.undelivered)
        erased.undelivered.push_back({std::move(d.Data), d.Expiration});
      return erased;
    };
  }

  std::shared_ptr<internal::AsyncRetryCore> core_;
};

}  // namespace fq::net
