// The pipeline side of a workflow run: the statistics exposition, the run's views, its
// discovery strategies, the metric registries and the statistics beater, the cursor store, the
// pipeline manager with the run's source detector over it, and the capture flush watcher.
//
//   auto pipeline = StartWorkflowPipeline(ctx, env, facts, {.cfg = cfg, .detector = d, ...});
//   ... the workflows register with pipeline->manager ...
//   if (pipeline->own_beater) pipeline->own_beater->Start(ctx);   // once the workflows are built
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fq/agent/workflow_run/facts.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/ingest/file/hand_over.h"

namespace fq::ingest::detection {
class DynamicSourceDetector;
}
namespace fq::metrics {
class RegistryManager;
}
namespace fq::model {
class StatBeater;
}
namespace fq::stats {
class Beater;
}
namespace fq::workflow {
class RunViews;
}
namespace fq::workflow::pipeline {
class Manager;
}
namespace fq::workflow::reporters {
class CaptureFlushWatcher;
}

namespace fq::agent {

struct PipelineRequest {
  const config::v2::Config& cfg;
  std::shared_ptr<ingest::detection::DynamicSourceDetector> detector;
  // Shared by the agent's runs, so that a reload resumes each file where the last run left it.
  std::shared_ptr<ingest::file::HandOver> file_hand_over;
  // The statistics beater; stats::NewBeater over the run's registries when absent.
  std::shared_ptr<model::StatBeater> stat_beater;
  std::map<std::string, std::string> custom_attributes;  // the beater's
};

struct RunPipeline {
  std::shared_ptr<workflow::RunViews> views;
  std::shared_ptr<const ingest::discovery::StrategyTables> strategies;
  std::shared_ptr<metrics::RegistryManager> registries;
  std::shared_ptr<model::StatBeater> beater;
  // The beater the run made itself: started only once the workflows are built, as it fixes its
  // interval from their activations; none when one was given.
  std::shared_ptr<stats::Beater> own_beater;
  std::shared_ptr<workflow::pipeline::Manager> manager;
  std::shared_ptr<workflow::reporters::CaptureFlushWatcher> flush_watcher;
};

// "failed to create stat beater, err: %v" when the beater cannot be made; a cursor store that
// cannot be made leaves the run without one ("Cannot initialize cursor provider, err: %v").
Result<RunPipeline> StartWorkflowPipeline(const Context& ctx, const RunEnv& env,
                                          const RunFacts& facts, const PipelineRequest& request);

}  // namespace fq::agent
