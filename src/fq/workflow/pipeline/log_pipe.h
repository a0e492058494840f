// The log pipe: rate limiters, then processors in order, then a copy of every surviving record
// for each running successor. Stat pipes and other pipes hang on it as dependents, which only
// share its start and stop.
//
//   auto pipe = NewLogPipe("p", health, rt, WithProcessors({filter, counter}),
//                          WithScope(Scope::kSourceScope));
//   pipe->AddSuccessor(rule_pipe);
//   pipe->Start(ctx);   // starts processors, successors, dependents and limiters
//   pipe->Add(ptypes::NewLog(...));
//
// Hand-overs, after the rate limiters:
// - synchronous mode (FQ_LOG_PIPE_MODE exactly "sync"): Add runs the processors in the caller's
//   task, whoever else is in the pipe;
// - unbuffered (the default, FQ_LOGPIPE_CHAN_SIZE 0): Add takes the pipe's turn, waiting while
//   another task is in the pipe, and runs the processors in the caller's task. The caller thus
//   waits exactly where a rendezvous with a pipe task would hold it (while the pipe is busy), the
//   pipe works on one record at a time in arrival order, and no record is ever queued in it; a
//   chain of such pipes runs in the routing task without a thread switch per record;
// - buffered (FQ_LOGPIPE_CHAN_SIZE above 0): Add queues the record on the pipe's channel for its
//   own task, waiting while the channel is full; what is queued when the pipe stops is dropped
//   and counted.
// A record handed to a pipe that does not run, or that stops while the record waits for its
// turn or its place, is dropped at once and counted.
//
// Each record holds its line's acknowledgement (Log::Ack) until the pipe has finished with it:
// every successor's copy holds it too, and so do the records a processor splits off. A record
// dropped because the pipe is stopping (queued, or waiting for its turn or place, at the stop)
// gives it up, so its input reads the line again on the next run; one filtered, rate-limited or
// refused by a pipe that has stopped is finished.
//
// A pipe runs once: after Stop it stays stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fq/base/atomic_shared.h"
#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/metrics/ratelimit/ratelimit.h"
#include "fq/model/health.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/pipeline/log_pool.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::pipeline {

// The pipes' settings, read once from the settings table.
struct LogPipeSettings {
  size_t chan_size = 0;
  bool sync = false;

  // FQ_LOGPIPE_CHAN_SIZE: empty is 0; anything but a whole number of 0 or more logs
  // "Invalid FQ_LOGPIPE_CHAN_SIZE=%s, will use default %d" and gives 0. FQ_LOG_PIPE_MODE: exactly
  // "sync".
  static LogPipeSettings FromVars(const runtime::Vars& vars, runtime::Logger& logger);
};

// What every pipe needs besides its own parts.
struct PipeRuntime {
  runtime::Logger* logger = nullptr;  // outlives the pipe
  Clock* clock = &SystemClock();      // stat pipes tick on it
  LogPipeSettings settings;
};

struct LogPipeOptions {
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors;
  std::vector<std::shared_ptr<metrics::ratelimit::RateLimiter>> rate_limiters;
  std::shared_ptr<metrics::ratelimit::DropRateRecorder> drop_rate_recorder;
  model::Scope scope = model::Scope::kRuleSourceScope;
  std::shared_ptr<LogObjectPool> pool;
};
using LogPipeOption = std::function<void(LogPipeOptions&)>;

// Appends the present processors, in order.
LogPipeOption WithProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>> processors);
// Appends the present limiters, in order.
LogPipeOption WithRateLimiters(
    std::vector<std::shared_ptr<metrics::ratelimit::RateLimiter>> limiters);
LogPipeOption WithDropRateRecorder(std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder);
LogPipeOption WithScope(model::Scope scope);
// Turns pooling on when a pool is given; does nothing otherwise.
LogPipeOption WithLogObjectPool(std::shared_ptr<LogObjectPool> pool);

class DefaultLogPipe final : public ptypes::LogPipe,
                             public std::enable_shared_from_this<DefaultLogPipe> {
 public:
  DefaultLogPipe(std::string name, std::shared_ptr<model::HealthManager> health,
                 const PipeRuntime& rt, LogPipeOptions options);
  ~DefaultLogPipe() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Waits for the pipe's task, then stops processors, successors of the same or a lower scope,
  // dependents and limiters; the deadline is passed on to them.
  Result<void> Stop(const Context& deadline) override;
  // "ok" while running; "running", "component" "log_pipeline", "dropped_lines".
  fq::Health Health() override;

  void Add(ptypes::LogPtr log) override;
  // A buffered pipe queues the records that pass its limiters under one lock of its channel.
  void AddMany(std::span<ptypes::LogPtr> logs) override;
  // What Start was given.
  Context RunContext() const override { return run_ctx_; }
  void AddDependent(std::shared_ptr<ptypes::Pipe> pipe) override;
  // A pipe of the same name as a successor is ignored; one added to a running pipe is started.
  void AddSuccessor(std::shared_ptr<ptypes::LogPipe> pipe) override;
  bool IsRunning() const override { return state_.load(std::memory_order_acquire) == kRunning; }
  model::Scope Scope() const override { return scope_; }
  std::string String() const override;

  // Records dropped because the pipe did not run (rate-limited ones are the recorder's).
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const std::vector<std::shared_ptr<ptypes::LogProcessor>>& Processors() const {
    return processors_;
  }
  const std::vector<std::shared_ptr<metrics::ratelimit::RateLimiter>>& RateLimiters() const {
    return rate_limiters_;
  }
  std::vector<std::shared_ptr<ptypes::LogPipe>> Successors() const;
  std::vector<std::shared_ptr<ptypes::Pipe>> Dependents() const;

 private:
  class Head;
  using SuccessorList = std::vector<std::shared_ptr<ptypes::LogPipe>>;
  static constexpr int kStopped = 0, kRunning = 1, kStopping = 2, kStarting = 3, kDone = 4;

  // The pipe's own task and channel exist only when records are queued for it.
  bool Queued() const { return !settings_.sync && settings_.chan_size > 0; }
  void Run();
  // The unbuffered hand-over: the record in the caller's task, in the pipe's turn. Dropped
  // when the pipe did not run or stopped while the record waited.
  void RunInTurn(ptypes::LogPtr log);
  void Process(ptypes::LogPtr log);
  void HandToSuccessors(ptypes::LogPtr log);
  // A buffered pipe's task hands its records on a chunk at a time (what it took from its channel
  // at once): each successor's wait in hand_ons_ until the chunk is done, then go in one AddMany.
  // Elsewhere a record goes on at once.
  void HandOn(const std::shared_ptr<ptypes::LogPipe>& to, ptypes::LogPtr log);
  void FlushHandOns();
  // The list to hand on to outside the synchronous mode (see successors_version_).
  const SuccessorList& ReadSuccessors();
  void StoreSuccessorsLocked(std::shared_ptr<const SuccessorList> list);
  // Counts the record dropped; while the pipe stops, its line is given up as well.
  void Drop(ptypes::LogPtr log);
  void Prune(const std::vector<const ptypes::LogPipe*>& gone);
  // The synchronous hand-over's count of calls inside.
  bool Enter();
  void Leave();
  // The unbuffered hand-over's: counts the caller in and waits for the pipe's turn. False,
  // without the turn, when the pipe stops while the caller waits. Inline while nobody else is
  // in the pipe.
  bool EnterTurn() {
    uint32_t free = 0;
    return turn_.compare_exchange_strong(free, kTurnHeld | kTurnCall) || WaitForTurn();
  }
  void LeaveTurn(bool held) {
    const uint32_t out = held ? kTurnHeld | kTurnCall : kTurnCall;
    const uint32_t left = turn_.fetch_sub(out) - out;
    if (left != 0 || state_.load() != kRunning) AfterLeave(left);
  }
  bool WaitForTurn();
  // Wakes a waiter for the turn, or Stop once the last call has left.
  void AfterLeave(uint32_t left);

  const std::string name_;
  const std::shared_ptr<model::HealthManager> health_;
  runtime::Logger& logger_;
  const LogPipeSettings settings_;
  const std::vector<std::shared_ptr<ptypes::LogProcessor>> processors_;
  std::vector<std::unique_ptr<Head>> heads_;
  const std::vector<std::shared_ptr<metrics::ratelimit::RateLimiter>> rate_limiters_;
  const std::shared_ptr<metrics::ratelimit::DropRateRecorder> drop_rate_recorder_;
  metrics::ratelimit::DropRateRecorder& recorder_;  // drop_rate_recorder_'s, or the no-op one
  const model::Scope scope_;
  const std::shared_ptr<LogObjectPool> pool_;

  // What Start was given: the processors' heads hand it out, a successor added later starts
  // with it.
  Context run_ctx_;
  Channel<ptypes::LogPtr> log_chan_;
  Channel<bool> stop_chan_{0};
  Task task_;

  mutable std::mutex mu_;  // the successor list's writers, the dependents, Start and Stop
  AtomicShared<const SuccessorList> successors_;  // written under mu_
  // Bumped after each write of successors_. Outside the synchronous mode one record at a time
  // is processed (in the pipe's turn or on its task), so that one keeps the list it last read
  // and reads it again only when the count moved.
  std::atomic<uint64_t> successors_version_{0};
  std::shared_ptr<const SuccessorList> read_successors_;
  uint64_t read_version_ = 0;
  struct HandOns {
    std::shared_ptr<ptypes::LogPipe> to;
    std::vector<ptypes::LogPtr> logs;
  };
  std::vector<HandOns> hand_ons_;  // the first hand_ons_used_ are this chunk's; the pipe's task's
  size_t hand_ons_used_ = 0;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents_;
  std::mutex lifecycle_mu_;

  std::atomic<int> state_{kStopped};
  std::atomic<uint64_t> dropped_{0};
  // Calls inside the pipe, which Stop waits out: synchronous hand-overs here, unbuffered ones in
  // turn_.
  std::atomic<int> in_flight_{0};
  // The unbuffered hand-over: bit 0 is the pipe's turn, held while a record runs the processors
  // (one record at a time), and the bits above count the calls inside, holding the turn or
  // waiting for it. In one word, a record passes the pipe with one atomic operation on the way
  // in and one on the way out while nobody else is there; a waiter sleeps on the word.
  static constexpr uint32_t kTurnHeld = 1, kTurnCall = 2;
  std::atomic<uint32_t> turn_{0};
  std::mutex in_flight_mu_;
  std::condition_variable in_flight_cv_;
};

std::shared_ptr<DefaultLogPipe> NewLogPipe(std::string name,
                                           std::shared_ptr<model::HealthManager> health,
                                           const PipeRuntime& rt,
                                           std::initializer_list<LogPipeOption> options = {});
std::shared_ptr<DefaultLogPipe> NewLogPipe(std::string name,
                                           std::shared_ptr<model::HealthManager> health,
                                           const PipeRuntime& rt,
                                           const std::vector<LogPipeOption>& options);

// Health reports of components the pipes register, without keeping them alive.
using ptypes::ReporterOf;

}  // namespace fq::workflow::pipeline
