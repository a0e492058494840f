// The workflows of a run, each built in steps over what the run made once: its store (cluster
// provider and rule contexts), its fan-outs and notifier, its archive writers, its context as
// the pipelines see it, its sources handed to discovery, and its reporters.
//
//   WorkflowBuild build{.cfg = cfg, .facts = facts, .env = env, .events = events, ...};
//   if (auto r = BuildWorkflows(ctx, build, filter); !r) return r;   // in name order
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/agent/workflow_run/facts.h"
#include "fq/agent/workflow_run/fan_outs.h"
#include "fq/agent/workflow_run/outputs.h"
#include "fq/agent/workflow_run/reporting.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/model/records.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/store/cluster_provider.h"

namespace fq::model {
class EventManager;
class HealthManager;
class RawObservationsWriter;
class StatBeater;
}  // namespace fq::model
namespace fq::archive {
struct WriterView;
}
namespace fq::metrics {
class RegistryManager;
}
namespace fq::stats::health {
class Forwarder;
}
namespace fq::workflow {
class RunViews;
}
namespace fq::workflow::adaptor {
class View;
}
namespace fq::workflow::pipeline {
class Manager;
}
namespace fq::workflow::ptypes {
struct WorkflowContext;
class UsageBeaterStrategy;
}  // namespace fq::workflow::ptypes
namespace fq::workflow::reporters {
class CaptureFlushWatcher;
}

namespace fq::agent {

// The run-wide parts every workflow's context carries.
struct WorkflowServices {
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<stats::health::Forwarder> forwarder;
  std::shared_ptr<metrics::RegistryManager> registries;
  std::shared_ptr<model::StatBeater> beater;
  std::shared_ptr<workflow::ptypes::UsageBeaterStrategy> usage;
  // The backend archive every workflow's source-level pipes record into; null when it is off.
  std::shared_ptr<model::RawObservationsWriter> fq_archive_writer;
  bool fq_archive_enabled = false;
  // What the workflows' own archive writers are made with.
  std::shared_ptr<archive::WriterView> archive_rt;
};

// Where a workflow's data comes from and its store lives.
struct WorkflowIntake {
  std::shared_ptr<workflow::RunViews> views;
  std::shared_ptr<workflow::pipeline::Manager> manager;
  std::shared_ptr<workflow::reporters::CaptureFlushWatcher> flush_watcher;  // may be null
  std::shared_ptr<const workflow::adaptor::View> adaptor;
  // The run's discovery strategies by source type.
  std::shared_ptr<const ingest::discovery::StrategyTables> strategies;
  std::map<std::string, config::v2::Inputs> inputs;  // by label
  // The merging cluster stores of an aggregator run; empty otherwise.
  workflow::store::AggregatorClusterStoreFactory cluster_stores;
};

// The run's fan-out constructors.
struct FanOutMakers {
  MultiPusherFactory pushers;
  MultiNotifierFactory notifiers;
};

// What the workflows of a run are built over; every member is made before the first workflow.
struct WorkflowBuild {
  const config::v2::Config& cfg;
  const RunFacts& facts;
  const RunEnv& env;
  std::shared_ptr<model::EventManager> events;
  const WorkflowServices& services;
  const RunOutputs& outputs;
  const FanOutMakers& makers;
  const WorkflowIntake& intake;
  WorkflowReporterFactory reporters;  // none: no reporters
  // Called with each built workflow before discovery is told about it.
  std::function<void(const workflow::ptypes::WorkflowContext&)> on_workflow;
};

// The workflows that run on this host, each with its metric registry, in name order; the first
// that cannot be built ends the build with its error.
Result<void> BuildWorkflows(const Context& ctx, const WorkflowBuild& build,
                            const model::WorkflowFilter& filter);

}  // namespace fq::agent
