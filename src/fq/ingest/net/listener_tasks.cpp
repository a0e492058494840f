/*
 * Counts the connections being read and tracks the hand-off task, so that a stopping listener can
 * wait for both with a deadline. One mutex and one condition variable serve both waits, and each
 * wait has its own predicate. Open must come before any put or drain, as it makes the context and
 * its cancel function.
 */
#include "fq/ingest/net/listener_tasks.h"

#include <algorithm>
#include <utility>

#include "fq/base/duration.h"
#include "fq/model/ingest.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::net {

void ListenerTasks::Open() { std::tie(puts_, cancel_puts_) = WithCancel(Background()); }

void ListenerTasks::Serve(const std::function<void()>& serve) {
  {
    std::lock_guard lock(mu_);
    ++connections_;
  }
  serve();
  std::lock_guard lock(mu_);
  --connections_;
  cv_.notify_all();
}

size_t ListenerTasks::Connections() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(connections_);
}

void ListenerTasks::StartHandOff(runtime::Logger& logger, std::string name,
                                 std::function<void()> hand_off) {
  {
    std::lock_guard lock(mu_);
    // Cleared before the task exists: cleared later, it could overwrite the true of a task that
    // ended quickly, and JoinHandOff would wait in vain.
    hand_off_done_ = false;
  }
  hand_off_ = runtime::StartTask(logger, std::move(name), [this, hand_off = std::move(hand_off)] {
    hand_off();
    std::lock_guard lock(mu_);
    hand_off_done_ = true;
    cv_.notify_all();
  });
}

void ListenerTasks::DrainConnections(TimePoint end) {
  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, end, [&] { return connections_ == 0; })) return;
  // Released around the cancel, so that a connection whose put is let go can take mu_ in Serve and
  // count itself out.
  lock.unlock();
  cancel_puts_();
  lock.lock();
  cv_.wait_for(lock, std::chrono::seconds(1), [&] { return connections_ == 0; });
}

bool ListenerTasks::JoinHandOff(TimePoint end) {
  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, end, [&] { return hand_off_done_; })) {
    lock.unlock();
    hand_off_.Join();
    return true;
  }
  lock.unlock();
  // The detached task still locks mu_ as it ends, so this object must outlive it; PortListener
  // ensures that with the `self` its hand-off function holds.
  hand_off_.Detach();
  return false;
}

void ListenerTasks::ReleasePuts() {
  if (cancel_puts_) cancel_puts_();
}

Result<void> StopIngesterBy(model::Ingester& ingester, ListenerTasks::TimePoint end) {
  // An `end` 300 ms ahead gives about 300 ms; one that passed 2 s ago gives 1 ms, not a negative
  // time-out.
  const auto left = std::max(Duration(std::chrono::milliseconds(1)),
                             std::chrono::duration_cast<Duration>(
                                 end - std::chrono::steady_clock::now()));
  auto [ctx, cancel] = WithTimeout(Background(), left);
  auto stopped = ingester.Stop(ctx);
  cancel();
  return stopped;
}

}  // namespace fq::ingest::net
