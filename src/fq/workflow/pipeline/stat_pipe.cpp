/*
 * Runs a chain of stat processors on a ticking task and moves their results to an output
 * collector. Start brings up dependents, then processors, then the task; Run waits for a tick or
 * for the stop channel and calls ProcessOnce on each tick. One mutex serializes Start and Stop,
 * another guards the processor and dependent lists. A pipe lives once: after a completed Stop it
 * refuses to start again.
 */
#include "fq/workflow/pipeline/stat_pipe.h"

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/runtime/start_task.h"

namespace fq::workflow::pipeline {

DefaultStatPipe::DefaultStatPipe(const PipeRuntime& rt, std::string name,
                                 std::vector<std::shared_ptr<ptypes::StatProcessor>> processors,
                                 Duration interval, std::shared_ptr<ptypes::StatCollector> input,
                                 std::shared_ptr<ptypes::StatCollector> output,
                                 bool pass_outputs_as_inputs)
    : logger_(*rt.logger),
      clock_(*rt.clock),
      name_(std::move(name)),
      interval_(interval),
      input_(std::move(input)),
      output_(std::move(output)),
      pass_outputs_as_inputs_(pass_outputs_as_inputs),
      processors_(std::move(processors)) {
  // Null entries go here, and AddProcessor refuses them too, so the loops can call through each
  // pointer untested.
  std::erase(processors_, nullptr);
}

// The task uses `this`, so it has to be joined before the members go; a pipe that is not running
// returns at once.
DefaultStatPipe::~DefaultStatPipe() { (void)Stop(Context()); }

std::shared_ptr<DefaultStatPipe> NewStatPipe(
    const PipeRuntime& rt, std::string name,
    std::vector<std::shared_ptr<ptypes::StatProcessor>> processors, Duration interval,
    std::shared_ptr<ptypes::StatCollector> input, std::shared_ptr<ptypes::StatCollector> output,
    bool pass_outputs_as_inputs) {
  return std::make_shared<DefaultStatPipe>(rt, std::move(name), std::move(processors), interval,
                                           std::move(input), std::move(output),
                                           pass_outputs_as_inputs);
}

Result<void> DefaultStatPipe::Start(const Context& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (running_.load()) return Ok();
  if (done_) return Errorf("stat pipe %s was stopped and cannot start again", name_);
  // The ticker is made before anything is started, so a refused interval leaves dependents and
  // processors untouched.
  auto ticker = clock_.NewTicker(interval_);
  if (!ticker) return Errorf("stat pipe %s cannot tick every %v, err: %v", name_, interval_,
                             ticker.error());
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents;
  std::vector<std::shared_ptr<ptypes::StatProcessor>> processors;
  {
    // The lists are copied so that no dependent or processor is started under the lock that
    // ProcessOnce takes.
    std::lock_guard lock(processor_mu_);
    dependents = dependents_;
    processors = processors_;
  }
  for (const auto& d : dependents) {
    if (auto r = d->Start(ctx); !r) return r;
  }
  for (const auto& p : processors) {
    if (auto r = p->Start(ctx); !r) return r;
  }
  ticker_ = std::move(*ticker);
  std::tie(run_ctx_, cancel_) = WithCancel(ctx);
  // Set before the task exists, because Run leaves its loop when it finds the flag false.
  running_.store(true);
  task_ = runtime::StartTask(logger_, name_, [this] { Run(); });
  return Ok();
}

void DefaultStatPipe::Run() {
  logger_.Debug("%s started running", name_);
  while (true) {
    std::optional<WallTime> tick;
    std::optional<bool> stop;
    if (Select({RecvCase(stop_, stop), RecvCase(ticker_->C(), tick)}) == 0) break;
    // A tick may be picked just as Stop begins; Stop clears the flag first, so that tick does no
    // work.
    if (!running_.load()) break;
    ProcessOnce();
  }
  ticker_->Stop();
}

// Holds the list lock for the whole pass, so AddProcessor, AddDependent and Processors wait until
// it ends.
void DefaultStatPipe::ProcessOnce() {
  std::lock_guard lock(processor_mu_);
  std::optional<ptypes::StatMap> current = input_ ? input_->Peek() : std::nullopt;
  const Context ctx = run_ctx_;
  for (const auto& p : processors_) {
    static const ptypes::StatMap kEmpty;
    ptypes::StatMap out = p->Process(ctx, current ? *current : kEmpty);
    for (auto& [name, stat] : out) {
      if (!stat) continue;
      if (pass_outputs_as_inputs_) {
        // With nothing peeked, a first result `a` creates the map and the next processor sees `a`.
        // Without the flag each processor sees only the peeked input.
        if (!current) current.emplace();
        (*current)[name] = stat;
      }
      if (output_) output_->Enqueue(metrics::histogram::Item{name, stat->Value, 0}, stat->Attrs);
    }
  }
}

Result<void> DefaultStatPipe::Stop(const Context& deadline) {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (!running_.load()) return Ok();
  logger_.Debug("%s stopping", name_);
  running_.store(false);
  // Cancelling comes before the join, as a processor waiting on the context would otherwise hold
  // up the task.
  if (cancel_) cancel_();
  stop_.Close();
  if (task_.joinable()) task_.Join();
  done_ = true;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents;
  std::vector<std::shared_ptr<ptypes::StatProcessor>> processors;
  {
    std::lock_guard lock(processor_mu_);
    dependents = dependents_;
    processors = processors_;
  }
  // Errors are gathered rather than returned early, so one failing part does not keep the others
  // from being stopped.
  multierr::Error errs;
  for (const auto& d : dependents) errs.Append(d->Stop(deadline));
  for (const auto& p : processors) errs.Append(p->Stop(deadline));
  logger_.Debug("%s stopped", name_);
  return errs.AsResult();
}

fq::Health DefaultStatPipe::Health() { return LifecycleHealth("stat_pipeline", running_.load()); }

void DefaultStatPipe::AddProcessor(std::shared_ptr<ptypes::StatProcessor> processor) {
  if (!processor) return;
  logger_.Debug("New processor %s is added to stat pipe %s", processor->Name(), name_);
  std::lock_guard lock(processor_mu_);
  processors_.push_back(processor);
  // Start has already gone through its copy of the list, so a late processor is started here with
  // the run's context.
  if (running_.load()) {
    if (auto r = processor->Start(run_ctx_); !r) {
      logger_.Error("failed to start stat processor %s of %s, err: %v", processor->Name(), name_,
                    r.error());
    }
  }
}

void DefaultStatPipe::AddDependent(std::shared_ptr<ptypes::Pipe> pipe) {
  std::lock_guard lock(processor_mu_);
  if (pipe) dependents_.push_back(std::move(pipe));
}

std::vector<std::shared_ptr<ptypes::StatProcessor>> DefaultStatPipe::Processors() const {
  std::lock_guard lock(processor_mu_);
  return processors_;
}

}  // namespace fq::workflow::pipeline
