// Bounded queues between tasks, and Select for a loop that waits on several sources.
//
//   Channel<Batch> queue(100);            // capacity 0: rendezvous, Send waits for a receiver
//   if (auto sent = queue.Send(ctx, batch); !sent) return sent.error();
//
//   std::optional<Batch> batch;
//   switch (Select({RecvCase(queue, batch), RecvCase(ticker->C(), tick), DoneCase(ctx)})) { ... }
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "fq/base/contention.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/wait_list.h"

namespace fq {

// "channel closed": a send on a closed channel, or a receive on a closed and drained one.
const Error& ErrChannelClosed();

namespace internal {
// The channel's lock. Its holders keep it for moments (a value in, or a batch moved out), so a
// thread that finds it taken tries again for a little while before it sleeps: sender and
// receiver meet on it all the time, and a futex sleep with its wake-up costs both more than the
// wait (on a virtual machine, where waking an idle CPU is dear, many times more).
class ChannelMutex {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    for (int i = 0; i < kSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (mu_.try_lock()) return;
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  std::mutex& native() { return mu_.native(); }

 private:
  static constexpr int kSpins = 200;  // a few microseconds
  Mutex mu_;
};

// Wakes a blocked channel operation when its context ends.
struct CondWake final : Wakeable {
  CondWake(ChannelMutex& mu, std::condition_variable& a, std::condition_variable& b)
      : mu(mu), a(a), b(b) {}
  void Wake() override {
    std::lock_guard lock(mu);
    a.notify_all();
    b.notify_all();
  }
  ChannelMutex& mu;
  std::condition_variable& a;
  std::condition_variable& b;
};

// The channel's buffer: a ring of slots that doubles as it fills (up to the channel's capacity,
// rounded up to a power of two) and keeps its slots afterwards, so that steady traffic neither
// allocates nor frees under the channel's lock.
template <class T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& value) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  void pop_back() {
    --size_;
    slots_[(head_ + size_) & (slots_.size() - 1)].reset();
  }

 private:
  void Grow() {
    std::vector<std::optional<T>> grown(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) {
      grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};
}  // namespace internal

template <class T>
class Channel {
 public:
  // Capacity 0 is a rendezvous: Send returns once a receiver has taken the value.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return capacity_; }
  // Values waiting to be received.
  size_t size() const {
    std::lock_guard lock(mu_);
    return buffer_.size();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // After Close, sends fail and receivers drain what is left, then get ErrChannelClosed().
  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
    recv_select_.WakeAll();
  }

  // Waits for room (for a receiver, at capacity 0). Fails with ErrChannelClosed() or the
  // context's error; the value is then dropped.
  Result<void> Send(const Context& ctx, T value) {
    return SendUntil(ctx, nullptr, value);
  }
  // Send that gives up after `timeout` of real time with ErrDeadlineExceeded().
  Result<void> SendFor(Duration timeout, T value, const Context& ctx = Context()) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return SendUntil(ctx, &deadline, value);
  }
  // Sends the values in order, as many as there is room for under one lock (one wake-up of the
  // receivers for all of them), waiting for room as Send does when the buffer is full. Returns
  // how many were sent; it stops at the first that could not be (closed, or the context ended),
  // which a buffered channel leaves in place with those after it. At capacity 0 each value is a
  // rendezvous of its own, and the one that failed is dropped.
  size_t SendMany(const Context& ctx, std::span<T> values) {
    size_t sent = 0;
    while (sent < values.size()) {
      if (capacity_ > 0) {
        std::lock_guard lock(mu_);
        if (closed_) return sent;
        const size_t room = capacity_ - std::min(capacity_, buffer_.size());
        const size_t n = std::min(room, values.size() - sent);
        if (n > 0) {
          for (size_t i = 0; i < n; ++i) buffer_.push_back(std::move(values[sent + i]));
          PushedLocked(n);
          sent += n;
          continue;
        }
      }
      // No room: this one waits as a Send would, then the rest go in bulk again.
      if (!SendUntil(ctx, nullptr, values[sent])) return sent;
      ++sent;
    }
    return sent;
  }

  // Sends only when it needs no waiting: room in the buffer, or (at capacity 0) a receiver
  // already waiting. False (value dropped) otherwise or when closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoomLocked()) return false;
    if (capacity_ == 0 && recv_waiting_ == 0 && recv_select_.empty()) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Waits for a value. Fails with ErrChannelClosed() once closed and drained, or with the
  // context's error.
  Result<T> Receive(const Context& ctx) { return ReceiveUntil(ctx, nullptr); }
  // Receive that gives up after `timeout` of real time with ErrDeadlineExceeded().
  Result<T> ReceiveFor(Duration timeout, const Context& ctx = Context()) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return ReceiveUntil(ctx, &deadline);
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (buffer_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Moves up to `max` waiting values, in order, to the end of `out` under one lock and wakes
  // the senders that wait for room once for all of them. Returns how many; never waits.
  size_t TryReceiveMany(std::vector<T>& out, size_t max) {
    std::lock_guard lock(mu_);
    const size_t n = std::min(max, buffer_.size());
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(buffer_.front()));
      buffer_.pop_front();
    }
    count_.store(buffer_.size(), std::memory_order_relaxed);
    popped_ += n;
    if (send_waiting_ > 0) {
      if (capacity_ == 0 || n > 1) {
        send_cv_.notify_all();
      } else {
        send_cv_.notify_one();
      }
    }
    return n;
  }

  // For Select.
  // Takes a value into `out`; also true (with `out` empty) when closed and drained.
  bool TrySelectReceive(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (!buffer_.empty()) {
      out.emplace(PopLocked());
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }
  void AddReceiveWaiter(internal::Wakeable* w) {
    std::lock_guard lock(mu_);
    recv_select_.Add(w);
  }
  void RemoveReceiveWaiter(internal::Wakeable* w) {
    std::lock_guard lock(mu_);
    recv_select_.Remove(w);
  }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // Before parking, give a busy peer a few chances to act: a futex sleep and wake-up cost more
  // than that. The thread yields rather than spinning on the count, since a spinner keeps
  // pulling the cache lines the peer is writing and slows the very hand-off it waits for.
  template <class Pred>
  static void SpinBriefly(Pred ready) {
    for (int i = 0; i < kYields; ++i) {
      if (ready()) return;
      std::this_thread::yield();
    }
  }
  static constexpr int kYields = 4;

  bool HasRoomLocked() const { return buffer_.size() < (capacity_ == 0 ? 1 : capacity_); }

  void PushLocked(T&& value) {
    buffer_.push_back(std::move(value));
    PushedLocked(1);
  }

  // After `n` values went into the buffer: the counts, and one wake-up of the receivers.
  void PushedLocked(size_t n) {
    count_.store(buffer_.size(), std::memory_order_relaxed);
    pushed_ += n;
    if (recv_waiting_ > 0) {
      if (n > 1) {
        recv_cv_.notify_all();
      } else {
        recv_cv_.notify_one();
      }
    }
    recv_select_.WakeAll();
  }

  T PopLocked() {
    T value = std::move(buffer_.front());
    buffer_.pop_front();
    count_.store(buffer_.size(), std::memory_order_relaxed);
    ++popped_;
    if (send_waiting_ > 0) {
      // At capacity 0 the sender whose value was taken waits for exactly this, beside the
      // senders that wait for room.
      if (capacity_ == 0) {
        send_cv_.notify_all();
      } else {
        send_cv_.notify_one();
      }
    }
    return value;
  }

  // Waits on `cv` until `ready` holds, the channel closes, the context ends or the deadline
  // passes. Returns false when it stopped for a reason other than `ready`.
  template <class Pred>
  bool WaitLocked(std::unique_lock<internal::ChannelMutex>& lock, std::condition_variable& cv,
                  int& waiting, const Context& ctx, const Deadline* deadline, Pred ready) {
    ++waiting;
    auto stop = [&] { return ready() || closed_ || ctx.IsDone(); };
    bool in_time = true;
    {
      // The condition variable waits on the native mutex, which `lock` holds.
      std::unique_lock<std::mutex> native(lock.mutex()->native(), std::adopt_lock);
      if (deadline != nullptr) {
        in_time = cv.wait_until(native, *deadline, stop);
      } else {
        cv.wait(native, stop);
      }
      native.release();
    }
    --waiting;
    return in_time && ready();
  }

  Error StopReason(const Context& ctx) const {
    if (closed_) return ErrChannelClosed();
    if (auto err = ctx.Err()) return *err;
    return ErrDeadlineExceeded();
  }

  // `value` is moved from once it is in the buffer; a buffered send that fails leaves it.
  Result<void> SendUntil(const Context& ctx, const Deadline* deadline, T& value) {
    std::unique_lock lock(mu_);
    if (closed_) return ErrChannelClosed();
    if (capacity_ > 0 && HasRoomLocked()) {
      PushLocked(std::move(value));
      return Ok();
    }
    if (ctx.IsDone()) return *ctx.Err();
    // From here the send waits, its yields to a busy receiver included: a loaded machine may
    // spend a whole short time-out in them.
    internal::WaitTimer timer;
    if (capacity_ > 0) {
      lock.unlock();
      SpinBriefly([this] { return count_.load(std::memory_order_relaxed) < capacity_; });
      lock.lock();
      if (closed_) return ErrChannelClosed();
      if (HasRoomLocked()) {
        PushLocked(std::move(value));
        return Ok();
      }
    }
    if (!ctx.CanBeCancelled()) return SendBlockingLocked(lock, ctx, deadline, std::move(value));
    // The context's lock comes before ours (it wakes us while holding it), so register
    // without holding ours.
    lock.unlock();
    internal::CondWake wake(mu_, recv_cv_, send_cv_);
    ctx.AddWaiter(&wake);
    lock.lock();
    Result<void> result = SendBlockingLocked(lock, ctx, deadline, std::move(value));
    lock.unlock();
    ctx.RemoveWaiter(&wake);
    return result;
  }

  Result<void> SendBlockingLocked(std::unique_lock<internal::ChannelMutex>& lock,
                                  const Context& ctx, const Deadline* deadline, T&& value) {
    if (!WaitLocked(lock, send_cv_, send_waiting_, ctx, deadline,
                    [this] { return HasRoomLocked(); })) {
      Error reason = StopReason(ctx);
      // Leave the room to another sender: the wake-up may have been meant for it.
      if (!closed_ && HasRoomLocked() && send_waiting_ > 0) send_cv_.notify_one();
      return reason;
    }
    if (closed_) return ErrChannelClosed();
    PushLocked(std::move(value));
    if (capacity_ > 0) return Ok();
    // Rendezvous: the value is the only one in the buffer; wait until a receiver takes it.
    const uint64_t ticket = pushed_;
    if (WaitLocked(lock, send_cv_, send_waiting_, ctx, deadline,
                   [&] { return popped_ >= ticket; })) {
      return Ok();
    }
    if (popped_ >= ticket) return Ok();
    // Not taken: withdraw it, so that a send that failed never delivers.
    buffer_.pop_back();
    count_.store(buffer_.size(), std::memory_order_relaxed);
    --pushed_;
    if (send_waiting_ > 0) send_cv_.notify_all();
    return StopReason(ctx);
  }

  Result<T> ReceiveUntil(const Context& ctx, const Deadline* deadline) {
    std::unique_lock lock(mu_);
    if (!buffer_.empty()) return PopLocked();
    if (closed_) return ErrChannelClosed();
    if (ctx.IsDone()) return *ctx.Err();
    // From here the receive waits, its yields to a busy sender included (as for a send).
    internal::WaitTimer timer;
    lock.unlock();
    SpinBriefly([this] { return count_.load(std::memory_order_relaxed) > 0; });
    lock.lock();
    if (!buffer_.empty()) return PopLocked();
    if (closed_) return ErrChannelClosed();
    if (!ctx.CanBeCancelled()) return ReceiveBlockingLocked(lock, ctx, deadline);
    lock.unlock();
    internal::CondWake wake(mu_, recv_cv_, send_cv_);
    ctx.AddWaiter(&wake);
    lock.lock();
    Result<T> result = ReceiveBlockingLocked(lock, ctx, deadline);
    lock.unlock();
    ctx.RemoveWaiter(&wake);
    return result;
  }

  Result<T> ReceiveBlockingLocked(std::unique_lock<internal::ChannelMutex>& lock,
                                  const Context& ctx, const Deadline* deadline) {
    if (WaitLocked(lock, recv_cv_, recv_waiting_, ctx, deadline,
                   [this] { return !buffer_.empty(); })) {
      return PopLocked();
    }
    if (!buffer_.empty()) {
      if (closed_) return PopLocked();  // drain after close
      // Giving up with a value present: pass the wake-up on to another receiver.
      if (recv_waiting_ > 0) recv_cv_.notify_one();
    }
    return StopReason(ctx);
  }

  const size_t capacity_;
  mutable internal::ChannelMutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  internal::Ring<T> buffer_;
  std::atomic<size_t> count_{0};  // buffer_.size(), readable without the lock
  bool closed_ = false;
  int recv_waiting_ = 0;
  int send_waiting_ = 0;
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  internal::WaitList recv_select_;
};

// One source of a Select. It points at its channel, context and output: they must outlive the
// Select call (build the cases inside the call, as in the example at the top).
class SelectCase {
 public:
  // Takes the event (a value, the end of a context); true when the case fired.
  bool (*try_fire)(void* source, void* out);
  void (*add)(void* source, internal::Wakeable* w);
  void (*remove)(void* source, internal::Wakeable* w);
  void* source;
  void* out;
};

// Fires when a value was received into `out`, or (with `out` empty) when `ch` is closed and
// drained.
template <class T>
SelectCase RecvCase(Channel<T>& ch, std::optional<T>& out) {
  return SelectCase{
      [](void* s, void* o) {
        return static_cast<Channel<T>*>(s)->TrySelectReceive(*static_cast<std::optional<T>*>(o));
      },
      [](void* s, internal::Wakeable* w) { static_cast<Channel<T>*>(s)->AddReceiveWaiter(w); },
      [](void* s, internal::Wakeable* w) { static_cast<Channel<T>*>(s)->RemoveReceiveWaiter(w); },
      &ch, &out};
}

// Fires when `ctx` is done.
SelectCase DoneCase(const Context& ctx);

// Waits until one case fires and returns its index. Cases ready at once are taken in an order
// that rotates between calls, so that a busy source cannot starve the others.
int Select(std::span<const SelectCase> cases);
int Select(std::initializer_list<SelectCase> cases);
// As Select, but returns -1 when no case fired within `timeout` of real time.
int SelectFor(Duration timeout, std::span<const SelectCase> cases);
int SelectFor(Duration timeout, std::initializer_list<SelectCase> cases);

}  // namespace fq
