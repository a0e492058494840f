// A few threads shared by many tasks that spend most of their lives waiting: a task that would
// loop on Select in a thread of its own (a file tailer waiting for its next read signal) runs as
// a PooledLoop instead, whose turns the pool's threads take whenever one of its cases may fire.
// The threads are started as turns need them, at most the pool's bound; turns of one loop never
// overlap and see their cases in the order Select would.
//
//   static TurnPool pool("tailers", 8);
//   PooledLoop loop(pool, {RecvCase(signals, signal), DoneCase(ctx)}, [&](int fired) {
//     if (fired == 1) return false;  // the loop ends
//     Read();
//     return true;
//   });
//   loop.Start();
//   ...
//   cancel();
//   loop.Join();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/task.h"

namespace fq {

class TurnPool {
 public:
  // At most `max_threads` threads (0 reads as 1), named `name`.
  TurnPool(std::string name, size_t max_threads);
  // Runs what was posted, then ends the threads.
  ~TurnPool();
  TurnPool(const TurnPool&) = delete;
  TurnPool& operator=(const TurnPool&) = delete;

  // Runs `job` on one of the pool's threads, jobs in the order posted; never waits. A job may
  // block, but while every thread is in a blocked job the rest wait.
  void Post(std::function<void()> job);
  // Threads started so far.
  size_t Threads() const;
  size_t max_threads() const { return max_; }

 private:
  void Work();

  const std::string name_;
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads waiting for a job
  bool closing_ = false;
  std::vector<Task> threads_;
};

// The non-blocking step of Select: the index of a case that fires now, trying them from `start`
// on; -1 when none does.
int TrySelect(std::span<const SelectCase> cases, size_t start);

// The Select loop of one task, run in turns on a pool. At every turn the cases that fire are
// handed to `on_fire` one at a time, by index, until none does; `on_fire` returns false to end
// the loop. The cases' sources and outputs must outlive the loop.
class PooledLoop final : private internal::Wakeable {
 public:
  PooledLoop(TurnPool& pool, std::initializer_list<SelectCase> cases,
             std::function<bool(int)> on_fire);
  // Join().
  ~PooledLoop();
  PooledLoop(const PooledLoop&) = delete;
  PooledLoop& operator=(const PooledLoop&) = delete;

  // Starts waiting on the cases (with a first turn for what is ready already). Once only.
  void Start();
  // Returns once the loop has ended (at once when it never started).
  void Join();
  bool ended() const;

 private:
  enum State : int { kIdle, kScheduled, kRunning, kRunningAgain, kEnded };
  void Wake() override;
  void Turn();
  void End();

  TurnPool& pool_;
  std::vector<SelectCase> cases_;
  std::function<bool(int)> on_fire_;
  std::atomic<int> state_{kIdle};
  size_t rotation_ = 0;  // used by the turns only
  bool started_ = false;
  mutable std::mutex end_mu_;
  std::condition_variable end_cv_;
  bool ended_ = false;
};

}  // namespace fq
