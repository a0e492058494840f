// What a network listener waits for as it stops: the connections being read, which put what they
// read into the listener's queue under Puts(), and the one hand-off task that takes the queue to
// the ingester. Both listeners stop the same way: close the sockets, wait for the connections
// (past the deadline their puts are released), close the queue, wait for the hand-off task, then
// stop the ingester with what is left of the deadline.
//
//   tasks_.Open();                                          // at every start
//   .serve = [self](conn) { self->tasks_.Serve([&] { ...read conn... }); }
//   tasks_.StartHandOff(logger_, name_ + "-forward", [self, queue] { self->Forward(queue); });
//   ...
//   tasks_.DrainConnections(end);
//   queue_->Close();
//   if (!tasks_.JoinHandOff(end)) logger_.Warn(...);
//   tasks_.ReleasePuts();
//   auto stopped = StopIngesterBy(*ingester_, end);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/task.h"

namespace fq::model {
class Ingester;
}  // namespace fq::model
namespace fq::runtime {
class Logger;
}  // namespace fq::runtime

namespace fq::ingest::net {

class ListenerTasks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A fresh puts context for a new run.
  void Open();
  // What puts into the queue wait under; cancelled as the listener stops.
  const Context& Puts() const { return puts_; }
  // Runs `serve` as one connection being read: the stop waits for it.
  void Serve(const std::function<void()>& serve);
  // Connections being read now.
  size_t Connections() const;

  // Starts the hand-off task, named `name`, that runs `hand_off` until the queue closes.
  void StartHandOff(runtime::Logger& logger, std::string name, std::function<void()> hand_off);
  // Whether a hand-off task was started and not yet joined or left.
  bool HandOffStarted() const { return hand_off_.joinable(); }

  // Waits until `end` for the connections to end; past it, releases their puts and gives them one
  // second more.
  void DrainConnections(TimePoint end);
  // Waits until `end` for the hand-off task and joins it; false when it did not end in time (the
  // task is left to end with what it waits on).
  bool JoinHandOff(TimePoint end);
  // Releases every put still waiting.
  void ReleasePuts();

 private:
  Context puts_;
  CancelFunc cancel_puts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  bool hand_off_done_ = true;
  Task hand_off_;
};

// Stops the ingester within what is left until `end` (one millisecond at the least).
Result<void> StopIngesterBy(model::Ingester& ingester, ListenerTasks::TimePoint end);

}  // namespace fq::ingest::net
