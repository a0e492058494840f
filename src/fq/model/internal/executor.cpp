#include "fq/model/internal/executor.h"

#include <exception>

namespace fq::model::internal {
namespace {

// A subscriber that throws must not take the worker, or the process, down with it.
void RunGuarded(const std::function<void()>& job) {
  try {
    job();
  } catch (...) {
  }
}

}  // namespace

BoundedExecutor::BoundedExecutor(size_t workers, size_t queue_capacity)
    : max_workers_(workers == 0 ? 1 : workers), queue_capacity_(queue_capacity) {}

BoundedExecutor::~BoundedExecutor() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) w.join();
}

void BoundedExecutor::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!closing_ && queue_.size() < queue_capacity_) {
      queue_.push_back(std::move(job));
      if (idle_ == 0 && workers_.size() < max_workers_) {
        workers_.emplace_back([this] { Work(); });
      } else {
        ready_.notify_one();
      }
      return;
    }
  }
  RunGuarded(job);
}

void BoundedExecutor::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunGuarded(job);
    lock.lock();
  }
}

}  // namespace fq::model::internal
