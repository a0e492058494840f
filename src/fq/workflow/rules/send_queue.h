// The queue through which processor-mode rules send their partial tables to the aggregator:
// requests are added with an expiry, one sender hands what has gathered to the send function as
// one batch (so it can merge them), retries what comes back undelivered and drops what expired.
//
//   auto q = SendQueue<Request>(rt.NewSendQueue("svc|rule", interval, Erase<Request>(send)));
//   q.Start(ctx);  q.Add(request, clock.Now() + interval);  ...  q.Stop(deadline);
//
// Stop gives the last request added one attempt, until the deadline, before the sender ends;
// what is still queued then is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::workflow::rules {

struct QueueEntry {
  std::shared_ptr<const void> Data;
  WallTime Expiration{};
};
struct QueueOutcome {
  // With `Err`, what to try again; without it the batch counts as delivered.
  std::vector<QueueEntry> Undelivered;
  std::optional<Error> Err;
};
// Called on the queue's sender task, one call at a time, with the batch oldest first.
using QueueSend = std::function<QueueOutcome(std::vector<QueueEntry> batch)>;

class SendQueueCore {
 public:
  virtual ~SendQueueCore() = default;
  virtual std::string Name() const = 0;
  // `ctx`: the run's context, which the queue's sender runs under.
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual void Add(QueueEntry entry) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual fq::Health Health() = 0;
};

template <class T>
struct Queued {
  std::shared_ptr<const T> Data;
  WallTime Expiration{};
};
template <class T>
struct SendOutcome {
  std::vector<Queued<T>> Undelivered;
  std::optional<Error> Err;
};
template <class T>
using TypedSend = std::function<SendOutcome<T>(std::vector<Queued<T>> batch)>;

template <class T>
QueueSend EraseSend(TypedSend<T> fn) {
  return [fn = std::move(fn)](std::vector<QueueEntry> batch) {
    std::vector<Queued<T>> typed;
    typed.reserve(batch.size());
    for (auto& e : batch)
      typed.push_back({std::static_pointer_cast<const T>(e.Data), e.Expiration});
    SendOutcome<T> out = fn(std::move(typed));
    QueueOutcome erased;
    erased.Err = std::move(out.Err);
    for (auto& q : out.Undelivered) erased.Undelivered.push_back({std::move(q.Data), q.Expiration});
    return erased;
  };
}

// The typed face of a queue the runtime made.
template <class T>
class SendQueue {
 public:
  explicit SendQueue(std::unique_ptr<SendQueueCore> core) : core_(std::move(core)) {}
  std::string Name() const { return core_->Name(); }
  Result<void> Start(const Context& ctx) { return core_->Start(ctx); }
  void Add(std::shared_ptr<const T> data, WallTime expiration) {
    core_->Add({std::move(data), expiration});
  }
  Result<void> Stop(const Context& deadline) { return core_->Stop(deadline); }
  fq::Health Health() { return core_->Health(); }

 private:
  std::unique_ptr<SendQueueCore> core_;
};

// The queue over the agent's asynchronous retry queue ("async_sender." + `user_name`, its health
// registered with `health`), on `clock`.
std::unique_ptr<SendQueueCore> NewRetrySendQueue(std::string user_name,
                                                 std::shared_ptr<model::HealthManager> health,
                                                 std::shared_ptr<runtime::Logger> logger,
                                                 Clock& clock, Duration max_retry_time,
                                                 QueueSend send);

}  // namespace fq::workflow::rules
