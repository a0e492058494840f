// A bounded executor for the bus's asynchronous deliveries: a fixed number of workers and a
// bounded queue. When the queue is full the publisher runs the delivery itself, so a burst of
// events neither grows memory without bound nor deadlocks a publisher that is itself a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fq::model::internal {

class BoundedExecutor {
 public:
  BoundedExecutor(size_t workers, size_t queue_capacity);
  // Runs what is still queued, then joins the workers.
  ~BoundedExecutor();

  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Queues the job, starting a worker when fewer than the bound run; runs it in the calling
  // task when the queue is full or the executor is shutting down.
  void Submit(std::function<void()> job);

 private:
  void Work();

  const size_t max_workers_;
  const size_t queue_capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace fq::model::internal
