// The source router: takes each message of a source group's channel and gives every
// source-scope pipe of the group a record of its own. One routing task per group by default
// ("src-router-<group>"); with one shared channel one task ("router-run") serves every group.
//
//   Router router(views.router);
//   router.Start(ctx);
//   router.RegisterPipe(source_level_pipe, group_channel, source);  // starts the pipe
//   ...
//   router.RemovePipes(source, deadline);   // the group's task ends, then its pipes stop
//
// A line's acknowledgement (Message::Ack) goes with every record made of it, so the input's
// position passes the line only once each pipe that took it has finished with it. A group's
// routing ends after the message in hand; what is left in its channel then, and a message of a
// group nobody routes, is given up (Abandon): the input keeps its position before it and the
// next run reads it again.
//
// In configuration-test mode a check task ("router-conftest") emits "stop-agent-execution" once
// when no line has been routed for the configured gap after the first one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/instruments.h"
#include "fq/model/event.h"
#include "fq/model/ingest.h"
#include "fq/workflow/pipeline/runtime.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::pipeline {

struct RouterOptions {
  std::shared_ptr<model::MessageChannel> single_channel;
  std::shared_ptr<model::EventManager> event_manager;
  std::string max_gap_text;  // FQ_ROUTER_CONF_TEST_MAX_DUR_BETWEEN_LOGS
  bool config_test = false;
};
using RouterOption = std::function<void(RouterOptions&)>;

// Takes what is queued on `ch` and gives each message's acknowledgement up: routing has ended,
// so nobody delivers them. The number taken.
size_t AbandonQueued(model::MessageChannel& ch);

// Every group's messages arrive on `channel`, one task routes them all.
RouterOption WithSingleChannel(std::shared_ptr<model::MessageChannel> channel);
// Turns the configuration-test check on when `max_gap` reads as a duration.
RouterOption WithConfigTestEnabled(std::shared_ptr<model::EventManager> events,
                                   std::string max_gap);

// The routing view of the pipes the manager registers.
class Routerer : public Component {
 public:
  // Starts the pipe with the router's run context. A source-scope pipe is routed the group's messages (a second one of the
  // same name replaces the first); a workflow-scope pipe is kept to be stopped with the
  // router; any other pipe is only started.
  virtual Result<void> RegisterPipe(std::shared_ptr<ptypes::LogPipe> pipe,
                                    std::shared_ptr<model::MessageChannel> channel,
                                    const model::SourceDef& source) = 0;
  // Ends the group's routing and stops its pipes and its duration histogram under `deadline`.
  virtual void RemovePipes(const model::SourceDef& source, const Context& deadline) = 0;
};

class Router final : public Routerer {
 public:
  Router(std::shared_ptr<const RouterRuntime> rt, std::vector<RouterOption> options = {});
  ~Router() override;

  std::string Name() const override { return "router"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  // "incoming_bytes_total", "incoming_lines_total", "running", "component" "router",
  // "active_sources"; "ok" while running.
  fq::Health Health() override;

  Result<void> RegisterPipe(std::shared_ptr<ptypes::LogPipe> pipe,
                            std::shared_ptr<model::MessageChannel> channel,
                            const model::SourceDef& source) override;
  void RemovePipes(const model::SourceDef& source, const Context& deadline) override;

  bool config_test_enabled() const { return conf_test_enabled_; }
  int32_t active_sources() const { return active_src_count_.load(); }
  double incoming_bytes() const { return incoming_bytes_->Get(); }
  double incoming_lines() const { return incoming_lines_->Get(); }
  // Whether pipes are registered for the group.
  bool HasGroup(std::string_view group);
  bool Running() const { return running_.load(); }

 private:
  struct SourceInfo;
  using PipeMap = std::map<std::string, std::shared_ptr<ptypes::LogPipe>>;

  void RouteSrcMessages(SourceInfo* info);
  void RunShared();
  // Gives each pipe a record of the message; the last record takes the message's parts, so the
  // message is left moved-from.
  void ProcessMsg(model::Message& msg, const PipeMap& pipes);
  // Stamps a message without a time with the routing time; returns its size as counted.
  uint64_t Stamp(model::Message& msg);
  void CountTaken(uint64_t bytes, uint64_t lines);
  // ProcessMsg for each message in order, each pipe given its records of them all in one
  // AddMany; `records` is the caller's room for them, one list a pipe.
  void ProcessMsgs(std::span<model::Message> msgs, const PipeMap& pipes,
                   std::vector<std::vector<ptypes::LogPtr>>& records);
  void AbandonLeftOver(model::MessageChannel& ch, std::string_view group);
  Context RunContext();
  void RecordProcessDuration(const std::string& key, Duration d);
  void RemoveSourceSpecificPipes(const std::string& group, const Context& deadline);
  void RemoveAndStopAllPipes(const Context& deadline);
  void CheckConfigTestLogs();

  const std::shared_ptr<const RouterRuntime> rt_;
  runtime::Logger& logger_;
  Clock& clock_;
  RouterOptions options_;
  const bool per_source_routing_;
  const bool measure_process_durations_;
  bool conf_test_enabled_ = false;
  Duration conf_test_max_gap_{0};

  std::shared_ptr<metrics::Counter> incoming_bytes_;
  std::shared_ptr<metrics::Counter> incoming_lines_;

  std::mutex mu_;  // the group table, the workflow pipes and the lifecycle
  std::map<std::string, std::shared_ptr<SourceInfo>> src_infos_;
  std::vector<std::shared_ptr<ptypes::LogPipe>> workflow_pipes_;
  std::atomic<int32_t> active_src_count_{0};
  std::atomic<bool> running_{false};
  Context run_ctx_;  // the context Start was given: pipes and histograms start with it

  Channel<bool> stop_run_{0};
  Task run_task_;

  std::mutex durations_mu_;
  std::map<std::string, std::shared_ptr<metrics::histogram::Histogram>> process_durations_;

  // The configuration-test check.
  std::atomic<int32_t> obtained_log_{0};
  std::atomic<int32_t> is_processing_log_{0};
  std::atomic<int64_t> last_log_mono_ns_{0};
  Channel<bool> conf_test_stop_{0};
  Task conf_test_task_;
};

}  // namespace fq::workflow::pipeline
