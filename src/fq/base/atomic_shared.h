// A shared pointer that several threads read and replace. GCC 12's
// std::atomic<std::shared_ptr> lets go of its internal lock with a relaxed store after a load,
// so a load is not ordered before the next replacement's write: a data race, which the thread
// sanitizer reports. This one guards the pointer with a mutex; a replaced value is released
// outside it.
//
//   AtomicShared<const Filter> current;
//   current.store(std::make_shared<const Filter>(...));
//   if (auto f = current.load()) f->Apply(...);
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace fq {

template <class T>
class AtomicShared {
 public:
  AtomicShared() = default;
  explicit AtomicShared(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  // Replaces the value with desired when it is expected (the same object); otherwise expected
  // becomes the current value. True when replaced.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::unique_lock lock(mu_);
    if (value_ == expected) {
      std::swap(value_, desired);
      lock.unlock();
      return true;  // the replaced value goes with desired, outside the lock
    }
    std::shared_ptr<T> previous = std::exchange(expected, value_);
    lock.unlock();
    return false;
  }
  AtomicShared& operator=(std::shared_ptr<T> value) {
    store(std::move(value));
    return *this;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace fq
