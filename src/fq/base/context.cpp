#include "fq/base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/contention.h"

namespace fq {

const Error& ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded");
  return err;
}

namespace internal {

struct ContextState {
  ContextState(Clock* clock, bool cancellable) : clock(clock), cancellable(cancellable) {}

  std::atomic<bool> done{false};
  Clock* const clock;
  const bool cancellable;
  // max() for none. A plain time point rather than an optional: the comparison in WithDeadline
  // then never reads a payload that was not written (the optimiser tests the payload before the
  // flag, which a memory checker reports).
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();

  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<Error> err;  // written once, under mu, before `done` is set
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  WaitList waiters;
  // Released on cancellation so that a finished child leaves nothing behind in its parent.
  std::shared_ptr<ContextState> parent;
  uint64_t parent_callback = 0;
  std::shared_ptr<ScheduledCall> timer;

  void Cancel(const Error& reason) {
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    std::shared_ptr<ContextState> old_parent;
    uint64_t old_callback = 0;
    std::shared_ptr<ScheduledCall> old_timer;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = reason;
      done.store(true, std::memory_order_release);
      to_run.swap(callbacks);
      waiters.WakeAll();
      done_cv.notify_all();
      old_parent = std::move(parent);
      old_callback = parent_callback;
      old_timer = std::move(timer);
    }
    for (auto& [id, fn] : to_run) fn();
    if (old_parent) old_parent->RemoveCallback(old_callback);
    if (old_timer) old_timer->Stop();
  }

  // Returns 0 when the context is already done (the caller then runs `fn` itself).
  uint64_t AddCallback(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(fn));
    return id;
  }

  bool RemoveCallback(uint64_t id) {
    std::function<void()> removed;  // destroyed outside the lock
    std::lock_guard lock(mu);
    for (auto& entry : callbacks) {
      if (entry.first == id) {
        removed = std::move(entry.second);
        entry = std::move(callbacks.back());
        callbacks.pop_back();
        return true;
      }
    }
    return false;
  }
};

}  // namespace internal

namespace {

// Never destroyed: a detached task that ends after `main` returns (a stopper that outlived its
// deadline) may still make a background context while it unwinds. Handed out without an owner
// (an aliasing pointer with no control block), so that copying and dropping a background context
// touches no shared count: every task makes them on its hot paths (each channel send without a
// context of its own), and one count written by all of them would move between their cores on
// every call.
std::shared_ptr<internal::ContextState> BackgroundState() {
  static internal::ContextState* const state = new internal::ContextState(&SystemClock(), false);
  return std::shared_ptr<internal::ContextState>(std::shared_ptr<void>(), state);
}

}  // namespace

bool DoneSignal::IsDone() const { return state_->done.load(std::memory_order_acquire); }

void DoneSignal::Wait() const {
  if (IsDone()) return;
  internal::WaitTimer timer;
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [this] { return state_->done.load(std::memory_order_relaxed); });
}

bool DoneSignal::WaitFor(Duration timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (IsDone()) return true;
  internal::WaitTimer timer;
  std::unique_lock lock(state_->mu);
  return state_->done_cv.wait_until(
      lock, deadline, [this] { return state_->done.load(std::memory_order_relaxed); });
}

Context::Context() : state_(BackgroundState()) {}

bool Context::IsDone() const noexcept { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!IsDone()) return std::nullopt;
  return state_->err;  // immutable once done is visible
}

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  if (state_->deadline == std::chrono::system_clock::time_point::max()) return std::nullopt;
  return state_->deadline;
}

DoneSignal Context::Done() const { return DoneSignal(state_); }

Clock& Context::clock() const { return *state_->clock; }

bool Context::CanBeCancelled() const { return state_->cancellable; }

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  if (!state_->cancellable) return 0;
  uint64_t id = state_->AddCallback(fn);
  if (id == 0) fn();
  return id;
}

bool Context::RemoveOnDone(CallbackId id) const {
  if (id == 0 || !state_->cancellable) return false;
  return state_->RemoveCallback(id);
}

void Context::AddWaiter(internal::Wakeable* w) const {
  if (!state_->cancellable) return;
  std::lock_guard lock(state_->mu);
  if (!state_->done.load(std::memory_order_relaxed)) state_->waiters.Add(w);
}

void Context::RemoveWaiter(internal::Wakeable* w) const {
  if (!state_->cancellable) return;
  std::lock_guard lock(state_->mu);
  state_->waiters.Remove(w);
}

Context Background() { return Context(); }

Context Background(Clock& clock) {
  return Context(std::make_shared<internal::ContextState>(&clock, false));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const auto& p = parent.state_;
  auto child = std::make_shared<internal::ContextState>(p->clock, true);
  child->deadline = p->deadline;
  if (p->cancellable) {
    std::weak_ptr<internal::ContextState> weak = child;
    internal::ContextState* raw_parent = p.get();
    std::function<void()> propagate = [weak, raw_parent] {
      if (auto c = weak.lock()) c->Cancel(*raw_parent->err);
    };
    uint64_t id = p->AddCallback(propagate);
    if (id == 0) {
      child->Cancel(*p->err);
    } else {
      std::lock_guard lock(child->mu);
      child->parent = p;
      child->parent_callback = id;
    }
  }
  std::weak_ptr<internal::ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled());
  };
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline) {
  if (parent.state_->deadline <= deadline) {
    return WithCancel(parent);  // the parent ends first anyway (or neither ever ends)
  }
  auto [ctx, cancel] = WithCancel(parent);
  const auto& state = ctx.state_;
  state->deadline = deadline;  // not yet shared with another thread
  Clock& clock = *state->clock;
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    state->Cancel(ErrDeadlineExceeded());
    return {std::move(ctx), std::move(cancel)};
  }
  std::weak_ptr<internal::ContextState> weak = state;
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
  });
  if (timer) {
    bool stop_now = false;
    {
      std::lock_guard lock(state->mu);
      if (state->done.load(std::memory_order_relaxed)) {
        stop_now = true;
      } else {
        state->timer = *timer;
      }
    }
    if (stop_now) (*timer)->Stop();
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Now() + timeout);
}

std::pair<Context, CancelFunc> WithExpiry(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<internal::ContextState> weak = ctx.state_;
  CancelFunc expire = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
  };
  return {std::move(ctx), std::move(expire)};
}

}  // namespace fq
