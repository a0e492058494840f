// The entry of the engine: takes "Add", "Remove" and "Stop" operations on pipeline definitions,
// has the builder make the pipes of each new workflow and source group, registers them with the
// router and starts each source's tailer, whose ingester feeds the group's router channel.
//
//   Manager m(views, ingesters, cursors, generator);
//   m.RegisterWorkflow(workflow);          // every workflow, before discovery starts
//   m.Start(ctx);
//   m.Notification().Send(ctx, op);        // discovery; waits until the manager takes it
//   m.Add(def) / m.Remove(def);            // the dynamic source detector, directly
//   m.Stop(deadline);                      // tailers first, then the router and its pipes
//
// While the run onboards, file, container-platform and task sources wait for one onboarding
// interval and then all start with a look-back and a clustering rate that shrink as their number
// grows.
//
// One mutex guards the groups, the workflow-group keys, the tailers and the onboarding queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/component.h"
#include "fq/base/task.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/factory.h"
#include "fq/metrics/instruments.h"
#include "fq/model/ingest.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/pipeline/builder.h"
#include "fq/workflow/pipeline/router.h"
#include "fq/workflow/pipeline/runtime.h"

namespace fq::workflow::pipeline {

struct OnboardingLimit {
  int64_t source_count = 0;
  int64_t seek_size = 0;
  int32_t lines_per_second = 0;
};
// By source count, ascending.
const std::vector<OnboardingLimit>& OnboardingLimits();
// The first row for at least `sources` sources; the last one beyond every row.
const OnboardingLimit& OnboardingLimitFor(size_t sources);

// Makes a source's tailer; replaceable for tests.
using TailerConstructor = std::function<ingest::NewTailerResult(
    const ManagerRuntime& rt, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<ingest::cursor::Provider> cursors,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    const std::vector<ingest::file::TailerOption>& options)>;
// The source's metric manager and the input factory's tailer.
ingest::NewTailerResult DefaultTailerConstructor(
    const ManagerRuntime& rt, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<ingest::cursor::Provider> cursors,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    const std::vector<ingest::file::TailerOption>& options);

inline constexpr std::string_view kManagerName = "PipelineManager";
inline constexpr int kUnhealthyErrorCount = 5;

class Manager final : public Component,
                      public model::PipelineController,
                      public std::enable_shared_from_this<Manager> {
 public:
  Manager(ManagerViews views, std::shared_ptr<model::IngesterFactory> factory,
          std::shared_ptr<ingest::cursor::Provider> cursors,
          std::shared_ptr<model::SourceGenerator> generator,
          TailerConstructor tailers = DefaultTailerConstructor);
  ~Manager() override;

  // "PipelineManager"
  std::string Name() const override { return std::string(kManagerName); }
  // Starts the router and the operation loop.
  Result<void> Start(const Context& ctx) override;
  // Ends the loop and a waiting onboarding timer, stops the tailers, then the router (and with
  // it every pipe). Later operations sent to Notification fail at once. Lines still queued for
  // routing then are given up, so their inputs read them again.
  Result<void> Stop(const Context& deadline) override;
  // "error.count", "error.count.ten_minutes", "running", "component" "pipeline_manager"; "nok"
  // with more than 5 errors in the last ten minutes.
  fq::Health Health() override;

  void RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> workflow);
  // Discovery's operations, taken one at a time.
  Channel<model::PipelineOp>& Notification() { return notification_; }

  // Builds and registers the pipes of a new workflow-group pair; starts no tailer.
  Result<std::shared_ptr<model::MessageChannel>> Add(const model::PipelineDef& def) override;
  Result<std::shared_ptr<model::Ingester>> CreateIngester(
      const model::PipelineDef& def, std::shared_ptr<model::MessageChannel> messages) override;
  // Takes the source out of its group; the group's last source takes the group's pipes, and the
  // keys of every workflow of the group, with it. Stops no tailer.
  void Remove(const model::PipelineDef& def) override;

  // What the operation loop does with an operation.
  Result<void> AddAndTail(const model::PipelineDef& def);
  void RemoveAndStopTailer(const model::PipelineDef& def);

  // For the stop register, which waits for the completion with its own time-out.
  std::shared_ptr<runtime::BlockingStopper> AsBlockingStopper();

  // Introspection.
  size_t TailerCount() const;
  bool HasTailer(std::string_view source) const;
  bool HasKey(std::string_view workflow, std::string_view group) const;
  size_t QueuedOnboardingSources() const;
  size_t OnboardingQueueLength() const;  // the queue's length when the timer fired
  // Whether the onboarding timer has armed its ticker (and so waits for the clock).
  bool OnboardingTimerArmed() const { return onboarding_timer_armed_.load(); }
  bool PerSourceRouting() const { return per_source_routing_; }
  int64_t MessageBufferSize() const { return message_buffer_size_; }
  double Errors() const { return errors_->Get(); }
  double RecentErrors() const { return recent_errors_->Get(); }
  Builder& PipeBuilder() { return builder_; }
  Router& SourceRouter() { return *router_; }

 private:
  struct SourceGroup {
    std::shared_ptr<model::MessageChannel> channel;
    std::set<std::string, std::less<>> sources;
  };
  struct RunningTailer {
    std::shared_ptr<ingest::Tailer> tailer;
    std::shared_ptr<metrics::Gauge> gauge;
  };
  struct QueuedTailer {
    model::PipelineDef def;
    std::shared_ptr<model::MessageChannel> channel;
  };

  void Run();
  void RunOnboardingTimer();
  void CountError();
  // Needs mu_.
  Result<void> AddTailerLocked(const std::shared_ptr<model::MessageChannel>& channel,
                               const std::vector<ingest::file::TailerOption>& options,
                               const model::PipelineDef& def);
  void StopTailer(std::string_view source, RunningTailer t, const Context& deadline);
  // Remove, with the group's pipes stopped under `deadline`.
  void RemoveFromGroup(const model::PipelineDef& def, const Context& deadline);
  static bool Onboards(const model::SourceDef& source);

  ManagerViews views_;
  const ManagerRuntime& rt_;
  runtime::Logger& logger_;
  std::shared_ptr<model::IngesterFactory> factory_;
  std::shared_ptr<ingest::cursor::Provider> cursors_;
  std::shared_ptr<model::SourceGenerator> generator_;
  TailerConstructor make_tailer_;
  Builder builder_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<model::AttributeProvider> attributes_;
  std::shared_ptr<metrics::Counter> errors_, recent_errors_;

  const bool per_source_routing_;
  const int64_t message_buffer_size_;
  std::shared_ptr<model::MessageChannel> shared_channel_;
  const bool onboarding_;
  Duration onboarding_wait_{0};

  Channel<model::PipelineOp> notification_{0};

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ptypes::WorkflowContext>, std::less<>> workflows_;
  std::map<std::string, RunningTailer, std::less<>> tailers_;
  std::map<std::string, SourceGroup, std::less<>> groups_;
  std::set<std::string, std::less<>> keys_;
  std::vector<QueuedTailer> onboarding_queue_;
  Context run_ctx_;  // what Start was given: the tailers start with it
  size_t onboarding_queue_len_ = 0;
  bool onboarding_finished_ = false;
  bool timer_started_ = false;
  std::atomic<bool> onboarding_timer_armed_{false};

  Channel<bool> stop_onboarding_{0};
  Task timer_task_;
  Task run_task_;
  std::mutex lifecycle_mu_;
  std::atomic<int32_t> running_{0};
  bool stopped_ = false;
};

}  // namespace fq::workflow::pipeline
