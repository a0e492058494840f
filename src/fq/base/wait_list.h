// Parking of threads that wait on several sources at once (channels, contexts, timers).
// A source keeps a WaitList under its own mutex and wakes every parked waiter when its state
// changes; the waiter then re-checks all its sources. Waiters are added before the re-check,
// so a change that happens in between is never missed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace fq::internal {

class Wakeable {
 public:
  // Called with the source's mutex held: must not block or call back into the source.
  virtual void Wake() = 0;

 protected:
  ~Wakeable() = default;
};

// Guarded by the owning source's mutex. Removal under that mutex guarantees that no Wake is
// running on the removed waiter any more, so a waiter may live on its thread's stack.
class WaitList {
 public:
  void Add(Wakeable* w) { waiters_.push_back(w); }
  void Remove(Wakeable* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      *it = waiters_.back();
      waiters_.pop_back();
    }
  }
  void WakeAll() const {
    for (Wakeable* w : waiters_) w->Wake();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Wakeable*> waiters_;
};

// A waiter with its own mutex and condition: one thread parks on it for all its sources.
class Parker final : public Wakeable {
 public:
  void Wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }
  // False when the deadline passed without a wake-up.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return woken_; })) return false;
    woken_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace fq::internal
