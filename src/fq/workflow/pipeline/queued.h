// What the engine's tasks take from their channels between two Selects.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include "fq/base/channel.h"

namespace fq::workflow::pipeline {

// The most values a task takes from its channel without a Select in between.
inline constexpr int kQueuedBatch = 256;
inline constexpr size_t kQueuedMany = kQueuedBatch;

// A queued value; when there is none, the sender gets a few chances to send one before the task
// goes back to its Select and parks there: waking a parked task costs the sender more.
template <class T>
std::optional<T> NextQueued(Channel<T>& ch) {
  constexpr int kYields = 4;
  for (int i = 0;; ++i) {
    if (auto v = ch.TryReceive()) return v;
    if (i == kYields) return std::nullopt;
    std::this_thread::yield();
  }
}

// Up to `max` queued values at once, appended to `out`, with the same chances for the sender as
// NextQueued when there is none. Returns how many.
template <class T>
size_t NextQueuedMany(Channel<T>& ch, std::vector<T>& out, size_t max) {
  constexpr int kYields = 4;
  for (int i = 0;; ++i) {
    if (const size_t n = ch.TryReceiveMany(out, max); n > 0) return n;
    if (i == kYields) return 0;
    std::this_thread::yield();
  }
}

}  // namespace fq::workflow::pipeline
