/*
 * Runs a send queue on one background task. Producers append to a pending list under a mutex and
 * leave at most one signal; the task moves the list into a batch of its own, sends it without
 * holding the mutex and arms a timer when something has to be retried. Start and Stop are
 * serialised by a second mutex and pass the task two contexts, one to ask for the end and one to
 * report it. Counters are atomics, so health can be read during a send.
 */
#include "fq/net/async_retry.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::net::internal {

// Must be owned by a shared_ptr, because Start takes weak_from_this for the health reporter.
class AsyncRetryCore : public std::enable_shared_from_this<AsyncRetryCore> {
 public:
  // A max_pending of 0 selects the default limit. The clock is kept by reference, so a clock
  // passed in must outlive this object.
  AsyncRetryCore(std::string user_name, std::shared_ptr<model::HealthManager> health,
                 std::shared_ptr<runtime::Logger> logger, Duration max_retry_time, RetryFunc fn,
                 AsyncRetryOptions options)
      : name_("async_sender." + user_name),
        health_(std::move(health)),
        logger_(std::move(logger)),
        max_retry_time_(max_retry_time),
        fn_(std::move(fn)),
        clock_(options.clock ? *options.clock : SystemClock()),
        random_(std::move(options.random)),
        max_pending_(options.max_pending == 0 ? kAsyncRetryMaxPending : options.max_pending) {}

  // The task uses this object through a raw pointer, so the members must stay until it has ended.
  // The join has no deadline and relies on an earlier Stop having cancelled the run.
  ~AsyncRetryCore() {
    // The owner stops the queue first; a task that outlived a timed-out Stop ends here.
    if (task_.joinable()) task_.Join();
  }

  const std::string& name() const { return name_; }

  Result<void> Start() {
    std::lock_guard lifecycle(lifecycle_mu_);
    if (running_.load()) return Ok();
    // A task left behind by a Stop that gave up waiting must end before the next one runs.
    if (task_.joinable()) task_.Join();
    logger_->Debug("Starting async retry: name = %s", name_);
    // Each run gets new contexts, since a cancelled one stays cancelled.
    std::tie(stop_ctx_, stop_) = WithCancel(Background());
    std::tie(stopped_ctx_, mark_stopped_) = WithCancel(Background());
    // Set before the pending list is checked below. An Add that still read false has its item in
    // the list by the time the check gets the mutex, and a later Add sends the signal itself.
    running_.store(true);
    // Reporting the end through `done` lets Stop wait with a deadline, which a plain join could
    // not do.
    task_ = StartNamedTask("async_retry", [this, stop = stop_ctx_, done = mark_stopped_] {
      Run(stop);
      done();
    });
    {
      // Items kept while stopped are sent now.
      std::lock_guard lock(mu_);
      if (!pending_.empty()) (void)signal_.TrySend(true);
    }
    // The reporter holds a weak pointer, so registration does not keep the queue alive.
    health_->Register(name_, std::make_shared<Reporter>(weak_from_this()));
    return Ok();
  }

  Result<void> Stop(const Context& deadline) {
    std::lock_guard lifecycle(lifecycle_mu_);
    // Only the call that turns the flag off does the work. After a timeout, a further Stop returns
    // Ok at once, and the join is left to the next Start or the destructor.
    if (!running_.exchange(false)) return Ok();
    logger_->Debug("Stopping async retry: name = %s", name_);
    stop_();
    // The second test counts a run that has finished as in time even if Select reported the
    // deadline.
    const bool in_time =
        Select({DoneCase(stopped_ctx_), DoneCase(deadline)}) == 0 || stopped_ctx_.IsDone();
    health_->Deregister(name_);
    if (!in_time) {
      return Errorf("%s did not stop within the deadline: a send is still in progress", name_);
    }
    // Short by now, because reporting the end is the last thing the task does.
    task_.Join();
    // A signal the task did not take would start the next run with an empty pending list.
    (void)signal_.TryReceive();
    logger_->Debug("Async retry stopped: name = %s", name_);
    return Ok();
  }

  fq::Health Health() const {
    const bool running = running_.load();
    fq::Health h;
    h.Status = std::string(running ? kHealthOK : kHealthNOK);
    h.Metrics.Set("running", running);
    h.Metrics.Set("component", "async_retry");
    // Read once, so the zero test and the division below use the same number.
    const uint64_t requests = num_requests_.load();
    h.Metrics.Set("num_data", Value::Int64(static_cast<int64_t>(num_data_.load())));
    h.Metrics.Set("num_dropped_data", Value::Int64(static_cast<int64_t>(num_dropped_.load())));
    h.Metrics.Set("num_requests", Value::Int64(static_cast<int64_t>(requests)));
    h.Metrics.Set("num_failed_requests", Value::Int64(static_cast<int64_t>(num_failed_.load())));
    h.Metrics.Set("num_retry_failures",
                  Value::Int64(static_cast<int64_t>(num_retry_fails_.load())));
    // A request is counted before its send and its time added afterwards, so a send in progress
    // lowers the average: two finished at 100 ms each plus one running give 200 / 3, about 66.7.
    h.Metrics.Set("avg_latency_ms",
                  Value::Float64(requests == 0 ? 0.0
                                               : static_cast<double>(total_latency_ms_.load()) /
                                                     static_cast<double>(requests)));
    return h;
  }

  // When the list is full, the oldest item makes room: with a limit of 3, adding d to a, b, c
  // leaves b, c, d and counts one drop. num_data counts d and still includes a.
  void Add(RetryEntry entry) {
    std::lock_guard lock(mu_);
    if (pending_.size() >= max_pending_) {
      pending_.pop_front();
      num_dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    const bool was_empty = pending_.empty();
    pending_.push_back(std::move(entry));
    num_data_.fetch_add(1, std::memory_order_relaxed);
    // One signal wakes the sender for everything added until it takes the list; a stopped
    // queue keeps the item and signals at its next start.
    if (was_empty && running_.load()) (void)signal_.TrySend(true);
  }

 private:
  class Reporter final : public model::Reporter {
   public:
    explicit Reporter(std::weak_ptr<const AsyncRetryCore> core) : core_(std::move(core)) {}
    model::Health Health() override {
      // The lock keeps the core alive during the call; once the core is gone, the queue reports as
      // not OK.
      if (auto c = core_.lock()) return c->Health();
      return {std::string(kHealthNOK), {}};
    }

   private:
    std::weak_ptr<const AsyncRetryCore> core_;
  };

  static bool Expired(const RetryEntry& e, WallTime now) {
    return e.expiration != WallTime{} && !(e.expiration > now);
  }

  // Between waits, `retries` is above zero exactly while a timer is armed and the batch holds
  // undelivered items; otherwise the batch is empty.
  void Run(const Context& stop) {
    BackoffPolicy policy = NewExpBackoff(max_retry_time_, clock_, random_);
    std::unique_ptr<Timer> timer;  // armed while set
    std::vector<RetryEntry> batch;
    int retries = 0;
    for (;;) {
      std::optional<bool> signalled;
      std::optional<WallTime> fired;
      // The position in this list is the number tested below: 0 stop, 1 signal, 2 timer. The timer
      // comes last because it is present only while armed.
      std::vector<SelectCase> cases = {DoneCase(stop), RecvCase(signal_, signalled)};
      if (timer) cases.push_back(RecvCase(timer->C(), fired));
      const int which = Select(std::span<const SelectCase>(cases));
      // Leaving here discards the batch, including items waiting for a retry, without counting
      // them; items still in the pending list stay for the next start.
      if (which == 0) break;
      if (which == 2) timer.reset();
      // Every wake-up takes what was added: a retry that fires before the task saw the signal
      // still carries the items added while it waited.
      const size_t added = TakePending(batch);
      // The armed timer is left running, so new items wait for it and do not trigger an early
      // send. The reset applies to the pauses after it, and a signal that brought no items does
      // not renew the budget.
      if (which == 1 && retries > 0) {
        // A retry is already waiting: the new items join it, with a fresh budget.
        if (added > 0) policy.Reset();
        continue;
      }
      if (batch.empty()) continue;  // a signal whose items an earlier attempt took
      Attempt(batch, retries, timer, policy);
    }
  }

  // Moves the pending items behind `batch`, keeping at most the limit (the oldest go, counted).
  size_t TakePending(std::vector<RetryEntry>& batch) {
    size_t added = 0;
    {
      // Held only while the items move, so producers never wait for a send.
      std::lock_guard lock(mu_);
      added = pending_.size();
      for (auto& e : pending_) batch.push_back(std::move(e));
      pending_.clear();
    }
    // With a limit of 3, batch a, b and pending c, d become b, c, d. The pending list never
    // exceeds the limit itself, so what goes here was already in the batch.
    if (batch.size() > max_pending_) {
      const size_t extra = batch.size() - max_pending_;
      batch.erase(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(extra));
      num_dropped_.fetch_add(extra, std::memory_order_relaxed);
    }
    return added;
  }

  // Expects a non-empty batch. It returns either with a timer armed and the batch kept, or with
  // batch, timer and `retries` all cleared.
  void Attempt(std::vector<RetryEntry>& batch, int& retries, std::unique_ptr<Timer>& timer,
               BackoffPolicy& policy) {
    const WallTime now = clock_.Now();
    // Counts the expired items at the front only; the scan stops at the first one that is still
    // live.
    size_t expired = 0;
    while (expired < batch.size() && Expired(batch[expired], now)) ++expired;
    // With nothing left to send, the function is not called and no request is counted.
    if (expired == batch.size()) {
      num_dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
      batch.clear();
      timer.reset();
      retries = 0;
      return;
    }
    num_dropped_.fetch_add(expired, std::memory_order_relaxed);
    batch.erase(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(expired));
    num_requests_.fetch_add(1, std::memory_order_relaxed);
    // The monotonic clock keeps changes to the wall time out of the latency. Each send is cut to
    // whole milliseconds, so 0.9 ms adds 0.
    const MonoTime started = clock_.MonotonicNow();
    RetryOutcome outcome = fn_(std::move(batch));
    total_latency_ms_.fetch_add(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.MonotonicNow() - started)
            .count(),
        std::memory_order_relaxed);
    // Without an error the batch counts as delivered, whatever the function handed back.
    batch = outcome.err ? std::move(outcome.undelivered) : std::vector<RetryEntry>{};
    // A failure counts even when nothing came back to retry.
    if (outcome.err) num_failed_.fetch_add(1, std::memory_order_relaxed);
    if (outcome.err && !batch.empty()) {
      // The retry budget starts at the first failure, not when the task started.
      if (retries == 0) policy.Reset();
      if (auto pause = policy.Next()) {
        // A shorter pause is raised to 1 ms. If no timer can be made, the code falls through and
        // gives up like a spent budget.
        auto armed = clock_.NewTimer(std::max(*pause, Duration(std::chrono::milliseconds(1))));
        if (armed) {
          timer = std::move(*armed);
          ++retries;
          return;
        }
      }
      // Reached when no retry can follow. If the first send and two retries fail and no pause is
      // left, the log shows 2 retries.
      num_retry_fails_.fetch_add(1, std::memory_order_relaxed);
      num_dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
      logger_->Error("Failed to process %s, retries: %d, err: %s", name_, retries,
                     outcome.err->message());
      batch.clear();
    }
    timer.reset();
    retries = 0;
  }

  const std::string name_;
  const std::shared_ptr<model::HealthManager> health_;
  const std::shared_ptr<runtime::Logger> logger_;
  const Duration max_retry_time_;
  const RetryFunc fn_;
  Clock& clock_;
  const RandomSource random_;
  const size_t max_pending_;

  // Held by Start and Stop for their whole length, including the wait for the task. Add and Health
  // do not take it, which is why running_ is atomic.
  std::mutex lifecycle_mu_;
  std::atomic<bool> running_{false};
  Context stop_ctx_;
  CancelFunc stop_;
  Context stopped_ctx_;
  CancelFunc mark_stopped_;
  Task task_;

  // Guards pending_ only.
  std::mutex mu_;
  std::deque<RetryEntry> pending_;
  // Holds one signal at most: the pending list became non-empty.
  Channel<bool> signal_{1};

  // Updated with relaxed order: each counter is exact by itself, but a health reading may catch
  // them at slightly different moments.
  std::atomic<uint64_t> num_data_{0};
  std::atomic<uint64_t> num_dropped_{0};
  std::atomic<uint64_t> num_requests_{0};
  std::atomic<uint64_t> num_failed_{0};
  std::atomic<uint64_t> num_retry_fails_{0};
  std::atomic<uint64_t> total_latency_ms_{0};
};

std::shared_ptr<AsyncRetryCore> NewAsyncRetryCore(std::string user_name,
                                                  std::shared_ptr<model::HealthManager> health,
                                                  std::shared_ptr<runtime::Logger> logger,
                                                  Duration max_retry_time, RetryFunc fn,
                                                  AsyncRetryOptions options) {
  return std::make_shared<AsyncRetryCore>(std::move(user_name), std::move(health),
                                          std::move(logger), max_retry_time, std::move(fn),
                                          std::move(options));
}

// These forwarders let the AsyncRetry template use the core while its header only declares the
// class.
std::string CoreName(const AsyncRetryCore& core) { return core.name(); }
Result<void> CoreStart(AsyncRetryCore& core) { return core.Start(); }
Result<void> CoreStop(AsyncRetryCore& core, const Context& deadline) { return core.Stop(deadline); }
fq::Health CoreHealth(AsyncRetryCore& core) { return core.Health(); }
void CoreAdd(AsyncRetryCore& core, RetryEntry entry) { core.Add(std::move(entry)); }

}  // namespace fq::net::internal
