/*
 * Runs records through a pipe's limiters and processors and fans the survivors out to the running
 * successors. Add picks one of three ways in (counted call, exclusive turn, or channel to the
 * pipe's task), and all of them meet in Process, which ends in HandToSuccessors. state_ ties these
 * paths to Start and Stop: a caller first counts itself in and then reads the state, while Stop
 * first changes the state and then waits for the counts. The successor list is replaced whole
 * under mu_ and read without that lock. lifecycle_mu_ keeps Start, Stop and AddSuccessor from
 * overlapping.
 */
#include "fq/workflow/pipeline/log_pipe.h"

#include <optional>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/runtime/start_task.h"
#include "fq/workflow/pipeline/queued.h"

namespace fq::workflow::pipeline {

LogPipeSettings LogPipeSettings::FromVars(const runtime::Vars& vars, runtime::Logger& logger) {
  LogPipeSettings s;
  const std::string size = vars.Get("FQ_LOGPIPE_CHAN_SIZE");
  if (!size.empty()) {
    const auto n = number::ParseInt(size);
    if (!n || *n < 0) {
      logger.Warn("Invalid FQ_LOGPIPE_CHAN_SIZE=%s, will use default %d", size, 0);
    } else {
      s.chan_size = static_cast<size_t>(*n);
    }
  }
  // The match is exact, so "SYNC" leaves this false. When it is true, Queued() is false whatever
  // chan_size says.
  s.sync = vars.Get("FQ_LOG_PIPE_MODE") == "sync";
  return s;
}

LogPipeOption WithProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>> processors) {
  return [processors = std::move(processors)](LogPipeOptions& o) {
    for (const auto& p : processors) {
      // Null entries are left out here because the pipe later calls its processors without
      // checking them.
      if (p) o.processors.push_back(p);
    }
  };
}

LogPipeOption WithRateLimiters(
    std::vector<std::shared_ptr<metrics::ratelimit::RateLimiter>> limiters) {
  return [limiters = std::move(limiters)](LogPipeOptions& o) {
    for (const auto& l : limiters) {
      if (l) o.rate_limiters.push_back(l);
    }
  };
}

LogPipeOption WithDropRateRecorder(std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder) {
  // Replaces what an earlier option set, unlike the appending options. A null recorder makes the
  // pipe fall back to the no-op one.
  return [recorder = std::move(recorder)](LogPipeOptions& o) { o.drop_rate_recorder = recorder; };
}

LogPipeOption WithScope(model::Scope scope) {
  return [scope](LogPipeOptions& o) { o.scope = scope; };
}

LogPipeOption WithLogObjectPool(std::shared_ptr<LogObjectPool> pool) {
  return [pool = std::move(pool)](LogPipeOptions& o) {
    if (pool) o.pool = pool;
  };
}

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += names[i];
  }
  return out;
}

}  // namespace

// What processor i sees of the pipe: a record it hands back resumes at processor i + 1.
class DefaultLogPipe::Head final : public ptypes::LogPipeHead {
 public:
  Head(DefaultLogPipe& pipe, int position) : pipe_(pipe), position_(position) {}
  void Add(ptypes::LogPtr log) override {
    if (!log) return;
    // With three processors, a record handed back by processor 0 resumes at 1. One from processor
    // 2 gets index 3, so Process skips its loop and goes straight to the successors.
    log->LastProcessorIndex = position_ + 1;
    // The record comes in like a new one, so the rate limiters are asked again. In the unbuffered
    // mode this waits for the pipe's turn, so a processor must not call it from inside its own
    // Process, where that turn is already held.
    pipe_.Add(std::move(log));
  }
  int Position() const override { return position_; }
  Context RunContext() const override { return pipe_.run_ctx_; }

 private:
  DefaultLogPipe& pipe_;
  const int position_;
};

DefaultLogPipe::DefaultLogPipe(std::string name, std::shared_ptr<model::HealthManager> health,
                               const PipeRuntime& rt, LogPipeOptions options)
    : name_(std::move(name)),
      health_(health ? std::move(health) : model::NoOpHealthManager()),
      logger_(*rt.logger),
      settings_(rt.settings),
      processors_(std::move(options.processors)),
      rate_limiters_(std::move(options.rate_limiters)),
      drop_rate_recorder_(std::move(options.drop_rate_recorder)),
      recorder_(drop_rate_recorder_ ? *drop_rate_recorder_ : metrics::ratelimit::NoOpRecorder()),
      scope_(options.scope),
      pool_(std::move(options.pool)),
      log_chan_(rt.settings.chan_size),
      successors_(std::make_shared<const SuccessorList>()) {
  // heads_[i] belongs to processors_[i]. Each head is allocated on its own, so the references
  // given to the processors stay valid while the vector grows.
  for (size_t i = 0; i < processors_.size(); ++i) {
    heads_.push_back(std::make_unique<Head>(*this, static_cast<int>(i)));
  }
}

DefaultLogPipe::~DefaultLogPipe() {
  // The pipe's task runs on a bare this pointer, so it has to be joined before the members go
  // away.
  if (state_.load() == kRunning) (void)Stop(Context());
}

std::shared_ptr<DefaultLogPipe> NewLogPipe(std::string name,
                                           std::shared_ptr<model::HealthManager> health,
                                           const PipeRuntime& rt,
                                           const std::vector<LogPipeOption>& options) {
  LogPipeOptions o;
  // Applied in order: processors and limiters add up, while for scope the last option wins.
  for (const auto& opt : options) opt(o);
  return std::make_shared<DefaultLogPipe>(std::move(name), std::move(health), rt, std::move(o));
}

std::shared_ptr<DefaultLogPipe> NewLogPipe(std::string name,
                                           std::shared_ptr<model::HealthManager> health,
                                           const PipeRuntime& rt,
                                           std::initializer_list<LogPipeOption> options) {
  return NewLogPipe(std::move(name), std::move(health), rt,
                    std::vector<LogPipeOption>(options.begin(), options.end()));
}

// Starting a running pipe is a no-op. A failed start goes back to kStopped and may be tried again;
// only a completed Stop leads to kDone, which refuses.
Result<void> DefaultLogPipe::Start(const Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  const int state = state_.load();
  if (state == kRunning) return Ok();
  if (state == kDone) return Errorf("log pipe %s was stopped and cannot start again", name_);
  state_.store(kStarting);
  // Before the processors start: they start their parts with it (Head::RunContext).
  run_ctx_ = ctx;

  // Counts the processors that did start. If the third of three fails, it stays at 2 and the undo
  // below stops processors 0 and 1 but not the failed one.
  size_t started = 0;
  Result<void> result = Ok();
  for (; started < processors_.size(); ++started) {
    auto& p = processors_[started];
    if (auto r = p->Start(*heads_[started]); !r) {
      result = Errorf("failed to start processor %s of pipe %s, err: %v", p->Name(), name_,
                      r.error());
      break;
    }
    health_->Register(p->Name(), ReporterOf(std::weak_ptr<ptypes::LogProcessor>(p)));
  }
  std::shared_ptr<const SuccessorList> successors;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents;
  {
    // Copied under mu_ and started without it, since a component's start may take long or ask this
    // pipe for its lists.
    std::lock_guard lock(mu_);
    successors = successors_.load();
    dependents = dependents_;
  }
  if (result) {
    for (const auto& s : *successors) {
      if (auto r = s->Start(ctx); !r) {
        result = r;
        break;
      }
    }
  }
  if (result) {
    for (const auto& d : dependents) {
      if (auto r = d->Start(ctx); !r) {
        result = r;
        break;
      }
    }
  }
  if (!result) {
    // Undo what started: a pipe either runs whole or not at all.
    for (size_t i = 0; i < started; ++i) {
      (void)processors_[i]->Stop(ctx);
      health_->Deregister(processors_[i]->Name());
    }
    // Covers successors and dependents that were not reached as well; a DefaultLogPipe that is not
    // running answers Stop with Ok. Successors of a higher scope are left alone, as in Stop.
    for (const auto& s : *successors) {
      if (s->Scope() <= scope_) (void)s->Stop(ctx);
    }
    for (const auto& d : dependents) (void)d->Stop(ctx);
    state_.store(kStopped);
    return result;
  }
  // Before kRunning is stored, because from then on Add lets records in and asks the limiters.
  for (const auto& l : rate_limiters_) l->Start();
  if (drop_rate_recorder_) drop_rate_recorder_->Start();

  // Has to come before the task starts: Run drops its first record and returns when it finds any
  // other state.
  state_.store(kRunning);
  if (Queued()) {
    task_ = runtime::StartTask(logger_, name_, [this] { Run(); });
  }
  // shared_from_this needs a shared_ptr owner, so a pipe has to be created through NewLogPipe or
  // make_shared before it is started.
  health_->Register(name_, ReporterOf(std::weak_ptr<Component>(shared_from_this())));
  logger_.Debug("Log pipe %q started. Details: %s", name_, String());
  return Ok();
}

Result<void> DefaultLogPipe::Stop(const Context& deadline) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (state_.load() != kRunning) return Ok();
  // From here Add refuses newcomers and waiters for the turn give up. Drop gives lines up only in
  // this state, so it must last until the channel is drained.
  state_.store(kStopping);

  if (!Queued()) {
    // The records inside end their way through the pipe; one waiting for its turn finds the
    // pipe stopping and is dropped.
    std::unique_lock lock(in_flight_mu_);
    // in_flight_ counts the synchronous calls. turn_ is 0 only when nobody holds the turn and
    // nobody waits for it.
    in_flight_cv_.wait(lock, [this] { return in_flight_.load() == 0 && turn_.load() == 0; });
  } else {
    // Closing the channel ends every hand-over that waits on it, so no predecessor is left
    // waiting for a task that is gone.
    stop_chan_.Close();
    log_chan_.Close();
    // Joined before the drain, so that the task has finished with its own records and what remains
    // in the channel is dropped here.
    if (task_.joinable()) task_.Join();
    while (auto left = log_chan_.TryReceive()) Drop(std::move(*left));
  }

  // Errors are collected rather than returned at once, so one failing part does not keep the
  // others from being stopped.
  multierr::Error errs;
  for (const auto& p : processors_) {
    errs.Append(p->Stop(deadline));
    health_->Deregister(p->Name());
  }
  std::shared_ptr<const SuccessorList> successors;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents;
  {
    std::lock_guard lock(mu_);
    successors = successors_.load();
    dependents = dependents_;
  }
  for (const auto& s : *successors) {
    if (s->Scope() <= scope_) errs.Append(s->Stop(deadline));
  }
  for (const auto& d : dependents) errs.Append(d->Stop(deadline));
  for (const auto& l : rate_limiters_) l->Stop();
  if (drop_rate_recorder_) drop_rate_recorder_->Stop();
  health_->Deregister(name_);
  read_successors_.reset();  // nothing is processed any more
  state_.store(kDone);
  logger_.Debug("Log pipe %q stopped. Details: %s", name_, String());
  return errs.AsResult();
}

fq::Health DefaultLogPipe::Health() {
  fq::Health h = LifecycleHealth("log_pipeline", IsRunning());
  h.Metrics["dropped_lines"] = Value::Uint64(Dropped());
  return h;
}

bool DefaultLogPipe::Enter() {
  // Counted before the state is read. Either Stop sees this call and waits for it, or this call
  // sees the stop and backs out; the other order would let a record in after Stop had read 0.
  in_flight_.fetch_add(1);
  if (state_.load() == kRunning) return true;
  Leave();
  return false;
}

void DefaultLogPipe::Leave() {
  if (in_flight_.fetch_sub(1) == 1 && state_.load() != kRunning) {
    // Taking the lock keeps the notification from falling between Stop's check of the counts and
    // its going to sleep, where it would be lost.
    std::lock_guard lock(in_flight_mu_);
    in_flight_cv_.notify_all();
  }
}

void DefaultLogPipe::Add(ptypes::LogPtr log) {
  if (!log) return;
  if (!IsRunning()) {
    Drop(std::move(log));
    return;
  }
  for (const auto& limiter : rate_limiters_) {
    if (!limiter->Allow()) {
      // The first refusal settles it and later limiters are not asked. The record is not counted
      // in dropped_.
      recorder_.Add(false);
      return;
    }
  }
  if (settings_.sync) {
    // Checked again because Stop may have begun since IsRunning above.
    if (Enter()) {
      Process(std::move(log));
      Leave();
    } else {
      Drop(std::move(log));
    }
  } else if (!Queued()) {
    RunInTurn(std::move(log));
  } else {
    // A refused send drops the record: the channel was closed by Stop. Its acknowledgement is
    // held here so that the line can still be given up.
    model::CompletionRef ack = log->Ack;
    if (!log_chan_.Send(Context(), std::move(log))) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      if (ack && state_.load(std::memory_order_acquire) == kStopping) ack->Abandon();
    }
  }
  // Counts what passed the limiters, including a record dropped after them.
  recorder_.Add(true);
}

void DefaultLogPipe::AddMany(std::span<ptypes::LogPtr> logs) {
  // Without a channel each record needs its own way in, and a pipe that is not running counts each
  // one as dropped, so both cases go through Add.
  if (!Queued() || !IsRunning()) {
    for (auto& log : logs) Add(std::move(log));
    return;
  }
  // The records the limiters let through move to the front, in order.
  size_t kept = 0;
  // For A, B, C with B refused, C moves to slot 1 and kept ends at 2, so the channel is offered A,
  // C. Null entries are skipped without asking a limiter.
  for (auto& log : logs) {
    if (!log) continue;
    bool allowed = true;
    for (const auto& limiter : rate_limiters_) {
      if (!limiter->Allow()) {
        recorder_.Add(false);
        allowed = false;
        break;
      }
    }
    if (!allowed) continue;
    if (&logs[kept] != &log) logs[kept] = std::move(log);
    ++kept;
  }
  const auto passed = logs.first(kept);
  // What the channel refused (closed by Stop) is left in place and dropped, as in Add.
  const size_t sent = log_chan_.SendMany(Context(), passed);
  // If the channel took 1 of 2, only the record at index 1 is dropped.
  for (size_t i = sent; i < kept; ++i) Drop(std::move(passed[i]));
  for (size_t i = 0; i < kept; ++i) recorder_.Add(true);
}

void DefaultLogPipe::Drop(ptypes::LogPtr log) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (log && log->Ack && state_.load(std::memory_order_acquire) == kStopping) log->Ack->Abandon();
}

bool DefaultLogPipe::WaitForTurn() {
  // The failed fast path in EnterTurn counted nothing, so the call is counted here. A lone holder
  // makes the word 3 and a waiter raises it to 5; the holder's leave takes off 3, and the waiter
  // turns the remaining 2 into 3.
  uint32_t word = turn_.fetch_add(kTurnCall) + kTurnCall;
  while (state_.load() == kRunning) {
    if ((word & kTurnHeld) == 0) {
      // A failed exchange reloads word, so the loop decides again on the current value.
      if (turn_.compare_exchange_weak(word, word | kTurnHeld)) return true;
      continue;
    }
    // Woken by the holder's leave (or by a waiter that gave up because the pipe stops).
    turn_.wait(word);
    word = turn_.load();
  }
  // The call is still counted at this point; the caller has to use LeaveTurn(false) to take it
  // out.
  return false;
}

void DefaultLogPipe::AfterLeave(uint32_t left) {
  // Whoever waits for the turn gets a chance at it; one that gives up passes the chance on.
  if (left != 0) {
    // One wake-up is enough: the woken waiter either takes the turn or gives up, and both leave
    // through LeaveTurn, which wakes the next.
    turn_.notify_one();
  } else if (state_.load() != kRunning) {
    std::lock_guard lock(in_flight_mu_);
    in_flight_cv_.notify_all();
  }
}

void DefaultLogPipe::RunInTurn(ptypes::LogPtr log) {
  // The destructor leaves the turn on each way out, an exception included. pipe is declared first
  // because held is initialized through it.
  struct Inside {
    DefaultLogPipe& pipe;
    const bool held = pipe.EnterTurn();
    ~Inside() { pipe.LeaveTurn(held); }
  } inside{*this};
  // Stop may have begun before the record came in or while it waited for its turn.
  if (!inside.held || state_.load() != kRunning) {
    Drop(std::move(log));
    return;
  }
  // The turn is kept while successors take the record, so a busy successor holds this pipe back
  // too.
  Process(std::move(log));
}

void DefaultLogPipe::Run() {
  std::vector<ptypes::LogPtr> queued;
  queued.reserve(kQueuedMany);
  // What was processed goes on, a stop in the middle of a chunk included.
  struct Flush {
    DefaultLogPipe& pipe;
    ~Flush() { pipe.FlushHandOns(); }
  } flush{*this};
  while (true) {
    std::optional<bool> stop;
    std::optional<ptypes::LogPtr> log;
    const int fired = Select({RecvCase(stop_chan_, stop), RecvCase(log_chan_, log)});
    // Case 0 is the stop channel; an empty log means that the record channel was closed.
    if (fired == 0 || !log) return;
    if (state_.load() != kRunning) {
      Drop(std::move(*log));
      return;
    }
    Process(std::move(*log));
    // Handed on before the task may sleep in Select again, or the record would sit here until the
    // next one came.
    FlushHandOns();
    // Then what is already queued, without a Select each, taken many at a time.
    size_t taken = 0;
    // Limits how much is taken before the loop returns to Select.
    while (taken < kQueuedMany) {
      queued.clear();
      const size_t n = NextQueuedMany(log_chan_, queued, kQueuedMany - taken);
      if (n == 0) break;
      taken += n;
      for (size_t i = 0; i < n; ++i) {
        if (state_.load() != kRunning) {
          // With n = 5 and the stop seen at i = 2, records 2 to 4 are dropped. What 0 and 1
          // produced is still handed on by flush.
          for (; i < n; ++i) Drop(std::move(queued[i]));
          return;
        }
        Process(std::move(queued[i]));
      }
      FlushHandOns();
    }
  }
}

void DefaultLogPipe::HandOn(const std::shared_ptr<ptypes::LogPipe>& to, ptypes::LogPtr log) {
  // Only a buffered pipe's own task processes its records (Add queues them), so only it is here.
  if (!Queued()) {
    to->Add(std::move(log));
    return;
  }
  for (size_t i = 0; i < hand_ons_used_; ++i) {
    if (hand_ons_[i].to == to) {
      hand_ons_[i].logs.push_back(std::move(log));
      return;
    }
  }
  // Slots are reused from chunk to chunk, so the vector grows only to the largest number of
  // successors served in one chunk.
  if (hand_ons_used_ == hand_ons_.size()) hand_ons_.emplace_back();
  HandOns& next = hand_ons_[hand_ons_used_++];
  next.to = to;
  next.logs.push_back(std::move(log));
}

void DefaultLogPipe::FlushHandOns() {
  for (size_t i = 0; i < hand_ons_used_; ++i) {
    HandOns& h = hand_ons_[i];
    h.to->AddMany(h.logs);
    // Releases what AddMany left behind, such as records its limiters refused, and keeps the
    // vector's capacity for the next chunk.
    h.logs.clear();
    h.to.reset();  // a successor removed meanwhile is not kept alive here
  }
  hand_ons_used_ = 0;
}

void DefaultLogPipe::Process(ptypes::LogPtr log) {
  const int n = static_cast<int>(processors_.size());
  // A negative index starts at processor 0; one at or past n runs none.
  for (int i = std::max<int64_t>(log->LastProcessorIndex, 0); i < n; ++i) {
    ptypes::LogProcessor& p = *processors_[i];
    ptypes::LogProcessResult result = p.Process(*log);
    // An error is only traced. Whether the record goes on depends on StopProcessing alone.
    if (result.Error && logger_.TraceOn()) {
      logger_.Trace("Processing step %q failed for log: %v, err: %v", p.Name(), log->String(),
                    *result.Error);
    }
    if (!result.StopProcessing) continue;
    // If processor 1 of 3 returns two parts, the first runs processor 2 and is handed on before
    // the second begins, so their order is kept. The original record goes no further.
    for (auto& split : result.MultiLog) {
      ptypes::LogPtr next = ptypes::NewLog(std::move(split));
      next->LastProcessorIndex = i + 1;
      if (!next->Ack) next->Ack = log->Ack;  // what is split off the line finishes with it
      if (logger_.TraceOn()) {
        logger_.Trace("Log %s is splitted from log %s by processor %q in pipeline %q",
                      next->String(), log->String(), p.Name(), name_);
      }
      Process(std::move(next));
    }
    if (logger_.TraceOn()) {
      logger_.Trace("Processor %q stopped the pipeline %q and its successors for log %s",
                    p.Name(), name_, log->String());
    }
    return;
  }
  HandToSuccessors(std::move(log));
}

const DefaultLogPipe::SuccessorList& DefaultLogPipe::ReadSuccessors() {
  // Read before the list, while writers store the list before they bump the count. A write in
  // between can only pair a newer list with an older count, which costs one extra reload; the
  // reverse could keep an old list in use.
  const uint64_t version = successors_version_.load(std::memory_order_acquire);
  if (!read_successors_ || version != read_version_) {
    read_successors_ = successors_.load();
    read_version_ = version;
  }
  return *read_successors_;
}

// The caller holds mu_ from loading the old list to this store, otherwise two writers could
// overwrite each other's change.
void DefaultLogPipe::StoreSuccessorsLocked(std::shared_ptr<const SuccessorList> list) {
  successors_.store(std::move(list));
  successors_version_.fetch_add(1, std::memory_order_release);
}

void DefaultLogPipe::HandToSuccessors(ptypes::LogPtr log) {
  // Writers replace the whole list, so the one read stays whole while it is used. In the
  // synchronous mode records of several tasks pass at once, each holding what it read.
  std::shared_ptr<const SuccessorList> held;
  if (settings_.sync) held = successors_.load();
  const SuccessorList& successors = held ? *held : ReadSuccessors();
  std::vector<const ptypes::LogPipe*> gone;
  const std::shared_ptr<ptypes::LogPipe>* last = nullptr;
  // With A running, B stopped and C running, B goes to gone, A gets a copy once C is reached, and
  // C gets the record itself.
  for (const auto& s : successors) {
    if (!s->IsRunning()) {
      gone.push_back(s.get());
      continue;
    }
    // Every successor but the last running one gets a copy; the last takes the record itself,
    // as nothing here reads it afterwards.
    if (last) {
      ptypes::LogPtr copy = pool_ ? pool_->Get() : ptypes::NewLog();
      log->CopyTo(*copy);
      copy->Ack = log->Ack;  // the line is finished once every successor is done with it
      HandOn(*last, std::move(copy));
    }
    last = &s;
  }
  // With no running successor the record ends here and is released.
  if (last) {
    log->LastProcessorIndex = 0;  // the successor runs all of its processors
    HandOn(*last, std::move(log));
  }
  if (!gone.empty()) Prune(gone);
}

void DefaultLogPipe::Prune(const std::vector<const ptypes::LogPipe*>& gone) {
  std::vector<std::string> pruned;
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<SuccessorList>();
    // Starts from the current list, not the one the caller walked, so a successor added meanwhile
    // is kept. The pointers in gone are only compared.
    for (const auto& s : *successors_.load()) {
      if (std::find(gone.begin(), gone.end(), s.get()) != gone.end()) {
        pruned.push_back(s->Name());
      } else {
        next->push_back(s);
      }
    }
    StoreSuccessorsLocked(std::move(next));
  }
  for (const auto& name : pruned) {
    logger_.Debug(
        "Successor is stopped so removing it from successors list. Pipe name: %s, successor pipe "
        "name: %s",
        name_, name);
  }
}

// Only joins the list and starts nothing; Start and Stop act on the dependents they find when they
// copy it.
void DefaultLogPipe::AddDependent(std::shared_ptr<ptypes::Pipe> pipe) {
  if (!pipe) return;
  std::lock_guard lock(mu_);
  dependents_.push_back(std::move(pipe));
}

void DefaultLogPipe::AddSuccessor(std::shared_ptr<ptypes::LogPipe> pipe) {
  if (!pipe) return;
  // Held to the end, so the pipe cannot start or stop between the state check and the append, and
  // two calls cannot both add the same name.
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    for (const auto& s : *successors_.load()) {
      if (s->Name() == pipe->Name()) return;
    }
  }
  if (IsRunning()) {
    logger_.Debug(
        "Log pipe is running so will add successor to the channel for async processing. Pipe: "
        "%s, successor: %s",
        String(), pipe->String());
    // Started before it is listed, because a record passing in between would find it stopped and
    // prune it. A failed start is only logged: the successor is still listed, and the next record
    // handed on removes it if it is not running.
    if (auto r = pipe->Start(run_ctx_); !r) {
      logger_.Error("failed to start successor %s of pipe %s, err: %v", pipe->Name(), name_,
                    r.error());
    }
  }
  std::lock_guard lock(mu_);
  // Loaded afresh, as Prune may have replaced the list while mu_ was free. It is copied, not
  // edited, because readers use the stored list without a lock.
  auto next = std::make_shared<SuccessorList>(*successors_.load());
  next->push_back(std::move(pipe));
  StoreSuccessorsLocked(std::move(next));
}

std::vector<std::shared_ptr<ptypes::LogPipe>> DefaultLogPipe::Successors() const {
  std::lock_guard lock(mu_);
  return *successors_.load();
}

std::vector<std::shared_ptr<ptypes::Pipe>> DefaultLogPipe::Dependents() const {
  std::lock_guard lock(mu_);
  return dependents_;
}

std::string DefaultLogPipe::String() const {
  std::vector<std::string> processors, successors, dependents;
  for (const auto& p : processors_) processors.push_back(p->Name());
  // Successors describe themselves in full, so the text nests down the chain, while dependents
  // give only their names. Both getters lock mu_, so String must not be called with it held.
  for (const auto& s : Successors()) successors.push_back(s->String());
  for (const auto& d : Dependents()) dependents.push_back(d->Name());
  return Sprintf("name=[%s] processors=[%s] successors=[%s] dependents=[%s]", name_,
                 JoinNames(processors), JoinNames(successors), JoinNames(dependents));
}

}  // namespace fq::workflow::pipeline
