// The watch master of an aggregator: it discovers nothing itself. Processors announce every
// source they add or remove, with the workflow it feeds; the aggregator's RPC server turns each
// announcement into an event ("remote-pipeline-def-added", "-removed", "-changed", the request
// as payload), and this master keeps pipelines for logical sources rather than for the
// announced ones. A logical source gathers announced sources of any processor under one name
// (its definition carries the aggregator's host); per workflow its pipelines are made when the
// first announced source arrives and removed when the last one goes.
//
//   auto m = discovery::NewAggregatorWatchMaster(rt, run_register);
//   (*m)->Add(workflow);          // remembers the workflow; sends nothing
//   // events from the RPC server from then on
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/backend/columnfilter/filter.h"
#include "fq/model/event.h"
#include "fq/workflow/adaptor/adaptor.h"
#include "fq/workflow/discovery/watch_master.h"

namespace aggregator {
class SourceDef;
}

namespace fq::workflow::discovery {

inline constexpr std::string_view kAggregatorWatchMasterName = "AggregatorWatchMaster";

struct AggregatorMasterRuntime {
  WatcherRuntime rt;  // logger, clock, settings, attribute provider, host, source generator
  std::shared_ptr<model::EventManager> events;
  // Reads the agent mode, onboarding and host for the rule conversion.
  std::shared_ptr<const adaptor::View> adaptor;
  // On: announced tags keep every column; off: "docker_id", "pod_name", "pod_id", "labels.*"
  // and "annotations.*" are dropped before they are registered.
  bool granular_incoming_metrics = false;
};

class AggregatorWatchMaster final : public WatchMaster,
                                    public model::Subscriber,
                                    public std::enable_shared_from_this<AggregatorWatchMaster> {
 public:
  // Use NewAggregatorWatchMaster.
  AggregatorWatchMaster(AggregatorMasterRuntime rt, runtime::StopRegister& register_);
  ~AggregatorWatchMaster() override;

  std::string Name() const override { return std::string(kAggregatorWatchMasterName); }
  // Remembers the workflow (replacing one of the same name); never sends. The workflow must
  // come with its document.
  Result<void> Add(const WorkflowSources& workflow) override;
  // Ends the sends still waiting for the pipeline manager; the subscriptions end with the bus.
  Result<void> Stop(const Context& ctx) override;
  bool Stopped() const override { return stopped_.load(); }
  void ProcessEvent(const model::EventData& event) override;

  // Announced sources that currently hold the logical group in the workflow (0 when none).
  int64_t Count(const std::string& logical_group, const std::string& workflow) const;

 private:
  friend Result<std::shared_ptr<AggregatorWatchMaster>> NewAggregatorWatchMaster(
      AggregatorMasterRuntime rt, runtime::StopRegister& run_register);
  // Stop's work, which waits for nothing: ends the sends and marks the master stopped.
  void EndSends();
  struct Detail {
    WorkflowDocument doc;
    std::shared_ptr<PipelineQueue> output;
    std::shared_ptr<model::AttributeProvider> attributes;
  };
  struct Located {
    std::shared_ptr<const Detail> detail;
    model::SourceDef announced;
    model::SourceDef logical;
    std::vector<model::PipelineDef> defs;
  };
  Result<Located> Locate(const std::string& workflow, const ::aggregator::SourceDef& source,
                         const ::aggregator::SourceDef* parent,
                         const std::map<std::string, std::string>& tags) const;
  model::SourceDef ToLogicalSource(const model::SourceDef& def,
                                   const std::map<std::string, std::string>* tags) const;
  std::vector<model::PipelineDef> GeneratePipelineDefs(const model::SourceDef& logical,
                                                       const model::SourceDef* parent,
                                                       const Detail& detail) const;
  bool AddChanges(std::map<std::string, std::string> logical_tags, const std::string& workflow,
                  const Detail& detail, const std::string& announced_group,
                  const std::string& logical_group);
  bool RemoveChanges(const std::string& workflow, const std::string& announced_group,
                     const std::string& logical_group);
  void Emit(std::string_view type, const std::string& announced_group,
            const std::string& logical_group);
  bool Send(const Detail& detail, model::PipelineOp op);
  void OnAdded(const model::EventData& event);
  void OnRemoved(const model::EventData& event);
  void OnChanged(const model::EventData& event);

  AggregatorMasterRuntime rt_;
  runtime::StopRegister& sr_;
  std::unique_ptr<backend::columnfilter::MetricColumnFilter> columns_;
  std::atomic<bool> stopped_{false};
  Context stop_ctx_;
  CancelFunc cancel_;

  mutable std::shared_mutex details_mu_;
  std::map<std::string, std::shared_ptr<const Detail>> details_;
  mutable std::mutex logical_mu_;
  std::map<std::string, std::map<std::string, int64_t>> logical_;  // group -> workflow -> count
};

// Its stop register ("AggregatorWatchMaster-Stopper") is a child of the run's; subscribes to the
// three announcement events. "AggregatorWatchMaster: failed to subscribe to event %s, err: %s".
Result<std::shared_ptr<AggregatorWatchMaster>> NewAggregatorWatchMaster(
    AggregatorMasterRuntime rt, runtime::StopRegister& run_register);

}  // namespace fq::workflow::discovery
