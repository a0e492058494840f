/*
 * Runs jobs on threads that are started on demand and kept until shutdown. Execute queues a job
 * and either wakes a worker or starts one; workers take jobs from the front of the queue. One
 * mutex guards the queue, the worker list and the counters in Impl, and it is released while a job
 * runs. Wait and WaitUntil rely on the pending count, which unbounded pools do not keep.
 */
#include "fq/base/pools.h"

#include <condition_variable>
#include <deque>

#include "fq/base/task.h"

namespace fq::workerpool {

struct Pool::Impl {
  std::mutex mu;
  std::condition_variable work_cv;  // workers wait for jobs
  std::condition_variable idle_cv;  // Wait() waits for pending == 0
  std::deque<std::function<void()>> queue;
  std::vector<Task> workers;
  int idle = 0;
  int64_t pending = 0;  // counted jobs given and not finished
  bool stopping = false;
};

Result<std::unique_ptr<Pool>> Pool::NewWorkerPool(int limit) {
  if (limit == 0 || limit < -1) {
    return Errorf("invalid worker pool bound %d: it must be -1 (no bound) or at least 1", limit);
  }
  return std::unique_ptr<Pool>(new Pool(limit, std::nullopt, "workerpool"));
}

std::unique_ptr<Pool> Pool::NewBoundedQueuePool(int workers, size_t queue_capacity,
                                                std::string name) {
  return std::unique_ptr<Pool>(
      new Pool(workers < 1 ? 1 : workers, queue_capacity, std::move(name)));
}

Pool::Pool(int limit, std::optional<size_t> queue_capacity, std::string name)
    : limit_(limit),
      queue_capacity_(queue_capacity),
      name_(std::move(name)),
      impl_(std::make_unique<Impl>()) {}

Pool::~Pool() { Shutdown(); }

void Pool::Shutdown() {
  std::vector<Task> workers;
  {
    std::unique_lock lock(impl_->mu);
    impl_->stopping = true;
    // Taking the list under the lock leaves a later call nothing to join. The joins then run
    // without the lock, which the workers need to drain the queue.
    workers.swap(impl_->workers);
  }
  impl_->work_cv.notify_all();
  for (auto& w : workers) w.Join();
}

void Pool::Execute(std::function<void()> job) {
  const bool counted = limit_ != -1;
  std::unique_lock lock(impl_->mu);
  if (impl_->stopping || (queue_capacity_ && impl_->queue.size() >= *queue_capacity_)) {
    lock.unlock();
    // The lock is released first, so the job may itself call Execute.
    job();
    return;
  }
  if (counted) ++impl_->pending;
  impl_->queue.push_back(std::move(job));
  const bool can_grow = limit_ == -1 || static_cast<int>(impl_->workers.size()) < limit_;
  // idle still counts workers that were notified but have not woken, so it is compared with the
  // whole queue: one idle worker and two queued jobs start another worker if the bound allows.
  if (static_cast<size_t>(impl_->idle) >= impl_->queue.size() || !can_grow) {
    lock.unlock();
    impl_->work_cv.notify_one();
    return;
  }
  // A new worker takes this job; it keeps serving until the pool ends.
  impl_->workers.push_back(StartNamedTask(name_, [this, counted] {
    std::unique_lock l(impl_->mu);
    while (true) {
      if (impl_->queue.empty()) {
        // Checked only when the queue is empty, so jobs queued before shutdown still run.
        if (impl_->stopping) return;
        ++impl_->idle;
        impl_->work_cv.wait(l, [&] { return !impl_->queue.empty() || impl_->stopping; });
        --impl_->idle;
        continue;
      }
      auto next = std::move(impl_->queue.front());
      impl_->queue.pop_front();
      l.unlock();
      if (counted) in_progress_.fetch_add(1, std::memory_order_relaxed);
      next();
      if (counted) in_progress_.fetch_sub(1, std::memory_order_relaxed);
      l.lock();
      if (counted && --impl_->pending == 0) impl_->idle_cv.notify_all();
    }
  }));
}

void Pool::Wait() {
  if (limit_ == -1) return;
  std::unique_lock lock(impl_->mu);
  impl_->idle_cv.wait(lock, [&] { return impl_->pending == 0; });
}

bool Pool::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (limit_ == -1) return true;
  std::unique_lock lock(impl_->mu);
  return impl_->idle_cv.wait_until(lock, deadline, [&] { return impl_->pending == 0; });
}

}  // namespace fq::workerpool

namespace fq::poolext {

uint32_t NextPoolNumber() {
  static std::atomic<uint32_t> counter{0};
  // fetch_add returns the number before the increment.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace fq::poolext
