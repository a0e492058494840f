// The acknowledgement that travels with a share of input through the graph to every output.
//
// Contract: an input makes one Completion per share it hands over (a file tailer: one read
// chunk) and gives a reference to each item made from it. Whoever keeps an item, or a send
// made from it, keeps the reference: links and batches with the item, a destination's queued
// send with its PushOptions, until the send is delivered, kept in an output buffer or counted
// as dropped. An aggregating processor (log_to_metric, log_to_pattern, ratio, top_k, the item
// buffer) has finished with a line once it has counted it, so it lets the reference go with
// the item. When the last reference goes, `done` runs once, on whichever task released it,
// with `abandoned` true when any holder gave the share up without delivering it at a stop (a
// send blocked at the stop deadline, a send still queued then with no output buffer, an item
// refused by a stopping output): the input then keeps its position before that share, so the
// next run reads it again.
//
//   auto ack = std::make_shared<model::Completion>([&](bool abandoned) { ... });
//   message.Ack = ack;          // each item made from the message holds it
//   ack.reset();                // the input's own hold; `done` runs when the graph lets go
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace fq::model {

class Completion {
 public:
  using Done = std::function<void(bool abandoned)>;
  explicit Completion(Done done) : done_(std::move(done)) {}
  ~Completion() {
    if (done_) done_(abandoned_.load(std::memory_order_acquire));
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // The share was given up at a stop without being delivered: its input must not pass it.
  void Abandon() { abandoned_.store(true, std::memory_order_release); }
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  Done done_;
  std::atomic<bool> abandoned_{false};
};

using CompletionRef = std::shared_ptr<Completion>;
using Completions = std::vector<CompletionRef>;

inline void AbandonAll(const Completions& all) {
  for (const auto& c : all) {
    if (c) c->Abandon();
  }
}

// Adds `c` to `all` unless it is the last one there (a batch's items mostly share a few).
inline void AddCompletion(Completions& all, const CompletionRef& c) {
  if (c && (all.empty() || all.back() != c)) all.push_back(c);
}

// One acknowledgement standing for all of `parts`, for a record merged from many lines: the
// parts are finished when it is, and given up with it. Null when there are none.
inline CompletionRef JoinCompletions(Completions parts) {
  if (parts.empty()) return nullptr;
  if (parts.size() == 1) return std::move(parts.front());
  return std::make_shared<Completion>([parts = std::move(parts)](bool abandoned) {
    if (abandoned) AbandonAll(parts);
  });
}

}  // namespace fq::model
