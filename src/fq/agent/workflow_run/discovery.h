// What the workflow (v2) run hands its discovery: the run's dynamic source detector (made over
// the attribute provider and the event bus, started with the pipeline manager as its pipeline
// controller, stopped with the run) and the parameters of the run's watch master, whose
// watchers and static sources register their pipeline definitions with that detector.
//
//   auto discovery = StartRunDiscovery(env, facts, events, eviction, nullptr);
//   auto detector = NewRunSourceDetector(req);          // right after the attribute provider
//   StartRunSourceDetector(*detector, manager, sr);     // once the pipeline manager runs
//   auto params = RunWatchMasterParams(holder, host, sr, adaptor, granular);
#pragma once

#include <memory>
#include <string>

#include "fq/agent/workflow_run/facts.h"
#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/config/v2/config.h"
#include "fq/holders/process_runtime.h"
#include "fq/ingest/attributes/provider.h"
#include "fq/ingest/detection/detector.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/discovery/watch_master.h"

namespace fq::stats::health {
class Forwarder;
}

namespace fq::agent {

// What the run's discovery is made of: the attribute provider, the dynamic source detector
// over it, the pod listener and the health forwarder.
struct RunDiscovery {
  std::shared_ptr<ingest::attributes::Provider> attributes;
  std::shared_ptr<ingest::detection::DynamicSourceDetector> detector;
  std::shared_ptr<model::PodListener> pods;
  std::shared_ptr<stats::health::Forwarder> forwarder;
};
// The attribute provider (entries expire after 40 minutes in aggregator mode), the detector
// ("failed to initialize dynamic source generator, err: %v"), the pod listener (`pods` when
// given, else the node's inside a cluster and the no-op one elsewhere) and the health
// forwarder; what runs is registered with `env.stoppers`.
Result<RunDiscovery> StartRunDiscovery(const RunEnv& env, const RunFacts& facts,
                                       std::shared_ptr<model::EventManager> events,
                                       Duration detection_eviction,
                                       std::shared_ptr<model::PodListener> pods);

struct RunDetectorRequest {
  runtime::Logger* logger = nullptr;
  Clock* clock = nullptr;
  std::shared_ptr<model::AttributeProvider> attributes;
  std::shared_ptr<model::EventManager> events;
  std::string host;
  std::string tag;
  std::string agent_mode;
  Duration time_to_live = std::chrono::minutes(15);
};

// In processor mode detected sources are announced through the aggregator client that the
// process holder holds at the time of each announcement.
Result<std::shared_ptr<ingest::detection::DynamicSourceDetector>> NewRunSourceDetector(
    const RunDetectorRequest& request);

// Starts the detector with the pipeline manager as its controller, held weakly (the manager
// holds the detector), and registers its stop.
void StartRunSourceDetector(const std::shared_ptr<ingest::detection::DynamicSourceDetector>& d,
                            std::shared_ptr<model::PipelineController> manager,
                            runtime::StopRegister& run_register);

// The watch master's view of the run: the holder's services (with its pod listener and pod
// counter for "K8s" sources), the run's detector as the source generator, the holder's
// aggregator client for a processor's announcements, the instance-metadata clients of dynamic
// enrichment fields (each made at its first look-up, shared by the run's watchers), the
// tailers' read progress for the file strategy, the run's discovery strategies, the controller
// listener when FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY is "1", and what an aggregator's
// master reads.
workflow::discovery::WatchMasterParams RunWatchMasterParams(
    holders::ProcessRuntime& holder, const std::string& host, runtime::StopRegister& run_register,
    std::shared_ptr<const workflow::adaptor::View> adaptor, bool granular_incoming_metrics,
    const runtime::Vars& vars,
    std::shared_ptr<const ingest::file::ReadProgress> read_progress = nullptr,
    std::shared_ptr<const ingest::discovery::StrategyTables> strategies = nullptr);

// The workflow as the watch master takes it, with its document.
workflow::discovery::WorkflowSources RunWorkflowSources(
    const config::v2::Config& cfg, const config::v2::WorkflowConfig& workflow,
    const std::vector<config::v2::Inputs>& inputs, std::vector<model::PipelineDef> defs,
    std::shared_ptr<workflow::discovery::PipelineQueue> output);

}  // namespace fq::agent
