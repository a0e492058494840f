// The cancellation and deadline tree that every blocking call takes.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   while (!ctx.IsDone()) { ... }          // one atomic load
//   if (auto err = ctx.Err()) return *err; // "context canceled" / "context deadline exceeded"
//
// A Context is a cheap handle to shared state: copies see the same cancellation. Cancelling a
// context cancels its whole subtree. Deadlines run on the clock of the tree's root
// (SystemClock() for Background(), or the clock given to Background(clock)), so tests drive
// them with a FakeClock and never sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/wait_list.h"

namespace fq {

class Clock;

// "context canceled": the context or an ancestor was cancelled.
const Error& ErrCanceled();
// "context deadline exceeded": the context's or an ancestor's deadline passed.
const Error& ErrDeadlineExceeded();

namespace internal {
struct ContextState;
}

class Context;

// The waitable side of a context.
class DoneSignal {
 public:
  bool IsDone() const;
  // Blocks until the context is done (forever for a context that cannot be cancelled).
  void Wait() const;
  // Blocks at most `timeout` of real time; true when the context is done.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class Context;
  explicit DoneSignal(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never done, no deadline, system clock.
  Context();

  // The hot-loop check: one atomic load.
  bool IsDone() const noexcept;
  // Absent while the context runs; then ErrCanceled() or ErrDeadlineExceeded() (compare with
  // Error::Is).
  std::optional<Error> Err() const;
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  DoneSignal Done() const;
  Clock& clock() const;
  // False for Background() and contexts derived from it only by WithClock.
  bool CanBeCancelled() const;

  using CallbackId = uint64_t;
  // Runs `fn` once when the context is done: at once (in this thread) when it already is,
  // otherwise in the thread that cancels it. Keep it short. Returns an id for RemoveOnDone
  // (0 when `fn` already ran or can never run).
  CallbackId OnDone(std::function<void()> fn) const;
  // True when this stopped a callback from running.
  bool RemoveOnDone(CallbackId id) const;

  // For waiting primitives (Select, Channel): wakes `w` when the context becomes done. Add
  // does nothing when the context is already done; callers re-check IsDone after adding.
  void AddWaiter(internal::Wakeable* w) const;
  void RemoveWaiter(internal::Wakeable* w) const;

 private:
  friend Context Background(Clock& clock);
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::system_clock::time_point tp);
  friend std::pair<Context, CancelFunc> WithExpiry(const Context& parent);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;
};

Context Background();
// A background context whose deadlines run on `clock` (which must outlive the tree).
Context Background(Clock& clock);

// A child that is cancelled by calling the returned function or when the parent is done.
// Call the function when the work is over, to release the child from its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled when its clock reaches `deadline`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::system_clock::time_point deadline);
// WithDeadline(parent, now + timeout); a zero or negative timeout is already expired.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child whose deadline is set by hand: calling the returned function ends it as a passed
// deadline ("context deadline exceeded"), for a time limit learnt only after the context was
// handed out (a stop's deadline reaching work already under way). Ends with the parent too.
std::pair<Context, CancelFunc> WithExpiry(const Context& parent);

}  // namespace fq
