// A worker pool that runs jobs with an optional bound on how many run at once and an optional
// bound on how many wait, and a named pool of reusable objects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/value.h"

namespace fq::workerpool {

// Runs jobs on worker threads, each started as a named task (so a job that crashes is named
// and logged with its stack). With bound -1 there is no bound: every job starts at once (idle
// workers are reused) and nothing is counted. With bound n >= 1 at most n jobs run at once; the
// others wait in order. The caller never waits, except in the bounded-queue mode below.
class Pool {
 public:
  // Bound -1, or at least 1; 0 and other negatives are refused, since nothing could ever run.
  static Result<std::unique_ptr<Pool>> NewWorkerPool(int limit);
  // At most `workers` jobs run at once (0 reads as 1) and at most `queue_capacity` wait; a job
  // given while the queue is full, or after Shutdown, runs in the calling task before Execute
  // returns. A burst of jobs so neither grows memory without bound nor deadlocks a caller that
  // is itself one of the workers. Workers are named `name`.
  static std::unique_ptr<Pool> NewBoundedQueuePool(int workers, size_t queue_capacity,
                                                   std::string name);
  // Shutdown().
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Execute(std::function<void()> job);
  // Runs every job given so far, then ends the workers; later jobs run in the calling task.
  // Later calls return at once. Not from one of the pool's own jobs, which it would wait for.
  void Shutdown();
  // Returns when the jobs given so far have finished (at once for an unbounded pool).
  void Wait();
  // As Wait, up to `deadline`; false when jobs were still running then.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Jobs running now (always 0 for an unbounded pool).
  int32_t InProgress() const { return in_progress_.load(std::memory_order_relaxed); }
  int limit() const { return limit_; }

 private:
  struct Impl;
  Pool(int limit, std::optional<size_t> queue_capacity, std::string name);
  const int limit_;
  const std::optional<size_t> queue_capacity_;  // absent: jobs wait without bound
  const std::string name_;
  std::atomic<int32_t> in_progress_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::workerpool

namespace fq::poolext {

// Draws the next number of the process-wide pool sequence (the first pool gets 1).
uint32_t NextPoolNumber();

struct PoolHealth {
  std::string status;
  ValueMap metrics;
};

// A named pool of reusable objects. Objects are reset before they go back.
template <class T>
class ObjectPool {
 public:
  using NewFn = std::function<std::unique_ptr<T>()>;
  using ResetFn = std::function<void(T&)>;

  static Result<std::unique_ptr<ObjectPool>> New(std::string_view name, NewFn new_fn,
                                                 ResetFn reset_fn) {
    if (!new_fn) return Errorf("unable to create pool without a new object function");
    if (!reset_fn) return Errorf("unable to create pool without a reset object function");
    return std::unique_ptr<ObjectPool>(new ObjectPool(Sprintf("%s-%d", name, NextPoolNumber()),
                                                      std::move(new_fn), std::move(reset_fn)));
  }

  const std::string& Name() const { return name_; }

  std::unique_ptr<T> Get() {
    size_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto obj = std::move(free_.back());
        free_.pop_back();
        return obj;
      }
    }
    return new_fn_();
  }

  // Nothing given is ignored.
  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    reset_fn_(*obj);
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kMaxIdle) free_.push_back(std::move(obj));
    }
    size_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Objects handed out and not yet returned.
  int32_t Size() const { return size_.load(std::memory_order_relaxed); }

  PoolHealth Health() const {
    return PoolHealth{"ok", ValueMap{{"running", Value(true)},
                                     {"component", Value(name_)},
                                     {"pool_size", Value::Int32(Size())}}};
  }

 private:
  static constexpr size_t kMaxIdle = 4096;  // objects kept for reuse; the rest are freed
  ObjectPool(std::string name, NewFn new_fn, ResetFn reset_fn)
      : name_(std::move(name)), new_fn_(std::move(new_fn)), reset_fn_(std::move(reset_fn)) {}

  const std::string name_;
  const NewFn new_fn_;
  const ResetFn reset_fn_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
  std::atomic<int32_t> size_{0};
};

}  // namespace fq::poolext
