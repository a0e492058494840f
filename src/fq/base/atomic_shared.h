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
  AtomicShared& operator=(std::shared_ptr<T> value) {
    store(std::move(value));
    return *this;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace fq
