/*
 * Puts the rules' send queue on top of the agent's asynchronous retry queue and adds a Stop that
 * waits for the newest request to be tried. Add numbers each request; the sender's callback
 * unwraps a batch, calls the rule's send function, records the highest number tried and wraps what
 * came back for another attempt. Stop compares that record with the last number given out. The
 * counters live in a state object that the callbacks share, guarded by its mutex.
 */
#include "fq/workflow/rules/send_queue.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "fq/net/async_retry.h"

namespace fq::workflow::rules {
namespace {

// Each entry carries the number of its Add, so Stop knows when the last one was attempted.
struct Numbered {
  uint64_t seq = 0;
  std::shared_ptr<const void> data;
};

class RetrySendQueue final : public SendQueueCore {
 public:
  RetrySendQueue(std::string user_name, std::shared_ptr<model::HealthManager> health,
                 std::shared_ptr<runtime::Logger> logger, Clock& clock, Duration max_retry_time,
                 QueueSend send)
      : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
    net::AsyncRetryOptions options;
    options.clock = &clock;
    // The callback holds a share of the state rather than a pointer to this queue, so the mutex
    // and counters last as long as the callback does.
    retry_ = std::make_unique<net::AsyncRetry<Numbered>>(
        std::move(user_name), std::move(health), std::move(logger), max_retry_time,
        [s = state_](std::vector<net::DataAndExpiration<Numbered>> batch) {
          return s->Send(std::move(batch));
        },
        options);
  }
  // Goes straight to the inner queue, so destruction does not wait for a last attempt the way Stop
  // does.
  ~RetrySendQueue() override { (void)retry_->Stop(Background()); }

  std::string Name() const override { return retry_->Name(); }
  Result<void> Start(const Context& ctx) override {
    auto r = retry_->Start(ctx);
    if (r) started_ = true;
    return r;
  }
  void Add(QueueEntry entry) override {
    uint64_t seq;
    {
      std::lock_guard lock(state_->mu);
      // Numbers start at 1. With nothing added, Stop compares 0 with 0 and does not wait.
      seq = ++state_->added;
    }
    retry_->Add(std::make_shared<const Numbered>(Numbered{seq, std::move(entry.Data)}),
                entry.Expiration);
  }
  Result<void> Stop(const Context& deadline) override {
    // The last request added gets its attempt while the deadline allows; a deadline that can
    // never end gives none, so Stop cannot hang on an aggregator that stays away.
    if (started_.exchange(false) && deadline.CanBeCancelled()) {
      auto done = std::make_shared<bool>(false);
      // The flag is set under the mutex that the waiter holds while it tests, so the wake-up
      // cannot fall between the test and the sleep.
      auto id = deadline.OnDone([s = state_, done] {
        std::lock_guard lock(s->mu);
        *done = true;
        s->cv.notify_all();
      });
      {
        std::unique_lock lock(state_->mu);
        const uint64_t last = state_->added;
        state_->cv.wait(lock, [&] { return *done || state_->attempted >= last; });
      }
      // The lock is released before this call, because a callback running at this moment needs the
      // same mutex.
      deadline.RemoveOnDone(id);
    }
    return retry_->Stop(deadline);
  }
  fq::Health Health() override { return retry_->Health(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t added = 0;
    uint64_t attempted = 0;
    QueueSend send;

    net::ProcessOutcome<Numbered> Send(std::vector<net::DataAndExpiration<Numbered>> batch) {
      std::vector<QueueEntry> plain;
      // Finds the wrapper of a returned entry by the address of its data, so a retried request
      // keeps its first number.
      std::map<const void*, std::shared_ptr<const Numbered>> by_data;
      uint64_t highest = 0;
      for (auto& e : batch) {
        highest = std::max(highest, e.Data->seq);
        by_data[e.Data->data.get()] = e.Data;
        plain.push_back({e.Data->data, e.Expiration});
      }
      QueueOutcome out = send(std::move(plain));
      net::ProcessOutcome<Numbered> back;
      back.err = std::move(out.Err);
      for (auto& u : out.Undelivered) {
        auto it = by_data.find(u.Data.get());
        // Data that was not in the batch, such as a merged request made by the send function, gets
        // number 0, which can never raise `attempted`.
        auto n = it != by_data.end() ? it->second
                                     : std::make_shared<const Numbered>(Numbered{0, u.Data});
        back.undelivered.push_back({std::move(n), u.Expiration});
      }
      {
        std::lock_guard lock(mu);
        // A failed send counts as an attempt too. The maximum keeps retries from lowering the
        // record: after a batch of 1 to 3, a retry of 1 alone leaves it at 3.
        attempted = std::max(attempted, highest);
      }
      cv.notify_all();
      return back;
    }
  };

  std::shared_ptr<State> state_;
  std::unique_ptr<net::AsyncRetry<Numbered>> retry_;
  std::atomic<bool> started_{false};
};

}  // namespace

std::unique_ptr<SendQueueCore> NewRetrySendQueue(std::string user_name,
                                                 std::shared_ptr<model::HealthManager> health,
                                                 std::shared_ptr<runtime::Logger> logger,
                                                 Clock& clock, Duration max_retry_time,
                                                 QueueSend send) {
  return std::make_unique<RetrySendQueue>(std::move(user_name), std::move(health),
                                          std::move(logger), clock, max_retry_time,
                                          std::move(send));
}

}  // namespace fq::workflow::rules
