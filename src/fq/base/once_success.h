// Lazy set-up that is retried after a failure and never run again after its first success.
#pragma once

#include <atomic>
#include <concepts>
#include <mutex>

#include "fq/base/error.h"

namespace fq {

class OnceSuccess {
 public:
  // Runs `fn` (returning Result<void>) unless an earlier call succeeded. Calls before the first
  // success run one at a time; after it, a call is one atomic load.
  template <class F>
  requires std::invocable<F&>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    if (Result<void> r = fn(); r) done_.store(true, std::memory_order_release);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace fq
