// The stat pipe: every interval it peeks its input collector, runs its stat processors in order
// over what it peeked and enqueues each result into its output collector.
//
//   auto pipe = NewStatPipe(rt, "wf-threshold-check-pipe", {checker}, 5s, input, output, true);
//   pipe->Start();   // starts the dependents, the processors and the ticking task
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::pipeline {

class DefaultStatPipe final : public ptypes::StatPipe {
 public:
  // `interval` must be positive; Start refuses another.
  DefaultStatPipe(const PipeRuntime& rt, std::string name,
                  std::vector<std::shared_ptr<ptypes::StatProcessor>> processors,
                  Duration interval, std::shared_ptr<ptypes::StatCollector> input,
                  std::shared_ptr<ptypes::StatCollector> output, bool pass_outputs_as_inputs);
  ~DefaultStatPipe() override;

  std::string Name() const override { return name_; }
  Result<void> Start() override;
  // Ends the processors' waits (the context they get), then waits for the task.
  Result<void> Stop(const Context& deadline) override;
  // "ok" while running; "running" and "component" "stat_pipeline".
  fq::Health Health() override;

  void AddProcessor(std::shared_ptr<ptypes::StatProcessor> processor) override;
  void AddDependent(std::shared_ptr<ptypes::Pipe> pipe) override;
  Duration Interval() const override { return interval_; }

  // One tick's work, on the caller's task.
  void ProcessOnce();
  std::vector<std::shared_ptr<ptypes::StatProcessor>> Processors() const;
  bool IsRunning() const { return running_.load(); }

 private:
  void Run();

  runtime::Logger& logger_;
  Clock& clock_;
  const std::string name_;
  const Duration interval_;
  const std::shared_ptr<ptypes::StatCollector> input_;
  const std::shared_ptr<ptypes::StatCollector> output_;
  const bool pass_outputs_as_inputs_;

  mutable std::mutex processor_mu_;
  std::vector<std::shared_ptr<ptypes::StatProcessor>> processors_;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents_;

  std::mutex lifecycle_mu_;
  std::atomic<bool> running_{false};
  bool done_ = false;
  Context run_ctx_;
  CancelFunc cancel_;
  Channel<bool> stop_{0};
  std::unique_ptr<Ticker> ticker_;
  Task task_;
};

std::shared_ptr<DefaultStatPipe> NewStatPipe(
    const PipeRuntime& rt, std::string name,
    std::vector<std::shared_ptr<ptypes::StatProcessor>> processors, Duration interval,
    std::shared_ptr<ptypes::StatCollector> input, std::shared_ptr<ptypes::StatCollector> output,
    bool pass_outputs_as_inputs);

}  // namespace fq::workflow::pipeline
