#include "fq/base/turn_pool.h"

#include <utility>

namespace fq {

TurnPool::TurnPool(std::string name, size_t max_threads)
    : name_(std::move(name)), max_(max_threads == 0 ? 1 : max_threads) {}

TurnPool::~TurnPool() {
  std::vector<Task> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    threads = std::move(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.Join();
  }
}

void TurnPool::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // A thread more only when the idle ones cannot take every waiting job.
  if (jobs_.size() > idle_ && threads_.size() < max_ && !closing_) {
    threads_.push_back(StartNamedTask(name_, [this] { Work(); }));
  } else {
    cv_.notify_one();
  }
}

size_t TurnPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TurnPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (closing_) return;
    ++idle_;
    cv_.wait(lock);
    --idle_;
  }
}

int TrySelect(std::span<const SelectCase> cases, size_t start) {
  const size_t n = cases.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (cases[i].try_fire(cases[i].source, cases[i].out)) return static_cast<int>(i);
  }
  return -1;
}

PooledLoop::PooledLoop(TurnPool& pool, std::initializer_list<SelectCase> cases,
                       std::function<bool(int)> on_fire)
    : pool_(pool), cases_(cases), on_fire_(std::move(on_fire)) {}

PooledLoop::~PooledLoop() { Join(); }

void PooledLoop::Start() {
  {
    std::lock_guard lock(end_mu_);
    if (started_) return;
    started_ = true;
  }
  for (const auto& c : cases_) c.add(c.source, this);
  // What was ready before the waiters were added sent no wake-up.
  Wake();
}

void PooledLoop::Join() {
  std::unique_lock lock(end_mu_);
  if (!started_) return;
  end_cv_.wait(lock, [this] { return ended_; });
}

bool PooledLoop::ended() const {
  std::lock_guard lock(end_mu_);
  return ended_;
}

// Under the mutex of the source that changed: only marks the loop or posts its turn.
void PooledLoop::Wake() {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
        pool_.Post([this] { Turn(); });
        return;
      }
    } else if (s == kRunning) {
      if (state_.compare_exchange_weak(s, kRunningAgain, std::memory_order_acq_rel)) return;
    } else {
      return;  // a turn is coming, or will look again, or the loop has ended
    }
  }
}

void PooledLoop::Turn() {
  state_.store(kRunning, std::memory_order_release);
  for (;;) {
    for (;;) {
      const int fired = TrySelect(cases_, rotation_++);
      if (fired < 0) break;
      if (!on_fire_(fired)) {
        End();
        return;
      }
    }
    int expected = kRunning;
    // Idle: the next wake-up posts a turn, which may run on another thread at once, so nothing
    // of the loop is touched after this.
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
    // Woken during the turn: a case may fire now that fired not when it was tried.
    state_.store(kRunning, std::memory_order_release);
  }
}

void PooledLoop::End() {
  // Removed under each source's mutex: no wake-up runs on the loop once this returns.
  for (const auto& c : cases_) c.remove(c.source, this);
  state_.store(kEnded, std::memory_order_release);
  std::lock_guard lock(end_mu_);
  ended_ = true;
  end_cv_.notify_all();
}

}  // namespace fq
