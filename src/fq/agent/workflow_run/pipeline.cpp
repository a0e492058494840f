#include "fq/agent/workflow_run/pipeline.h"

#include "fq/agent/services/stop_order.h"
#include "fq/agent/workflow_run/capture_flush.h"
#include "fq/agent/workflow_run/discovery.h"
#include "fq/base/format.h"
#include "fq/config/shared_records.h"
#include "fq/holders/process_runtime.h"
#include "fq/holders/workflow_views.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/registry.h"
#include "fq/runtime/logger.h"
#include "fq/stats/beater.h"
#include "fq/workflow/pipeline/manager.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/views.h"

namespace fq::agent {
namespace v2 = config::v2;

using runtime::StopperOf;

namespace {

bool PersistsCursors(const v2::Config& cfg) {
  for (const auto& f : cfg.Sources.InputFiles)
    if (f.EnablePersistingCursor) return true;
  for (const auto& k : cfg.Sources.Kubernetes)
    if (k.EnablePersistingCursor) return true;
  return false;
}

// The pipeline manager's blocking stop, holding the manager until the register has stopped it:
// the manager's own stopper reaches it by reference.
class ManagerStopper final : public runtime::BlockingStopper {
 public:
  explicit ManagerStopper(std::shared_ptr<workflow::pipeline::Manager> manager)
      : manager_(std::move(manager)), stopper_(manager_->AsBlockingStopper()) {}
  std::string Name() const override { return stopper_->Name(); }
  void Stop(runtime::StopCompletion done) override { stopper_->Stop(std::move(done)); }

 private:
  std::shared_ptr<workflow::pipeline::Manager> manager_;
  std::shared_ptr<runtime::BlockingStopper> stopper_;
};

// The statistics beater the workflows activate, over the run's registries; the run starts it
// once they are built.
Result<std::shared_ptr<stats::Beater>> NewStatBeater(
    const RunEnv& env, const RunFacts& facts, metrics::RegistryManager& registries,
    std::map<std::string, std::string> custom_attributes) {
  stats::BeaterOptions bo;
  bo.env.logger = env.logger.get();
  bo.env.clock = &env.clock;
  bo.env.vars = &env.vars;
  bo.agent_mode = facts.mode;
  bo.custom_attributes = std::move(custom_attributes);
  auto made = stats::NewBeater(registries, facts.tag, std::move(bo));
  if (!made) return Errorf("failed to create stat beater, err: %v", made.error());
  return std::shared_ptr<stats::Beater>(std::move(*made));
}

// The cursor store, when a source persists its cursors; a store that cannot be made leaves the
// run without one.
Result<std::shared_ptr<ingest::cursor::Provider>> StartWorkflowCursors(const Context& ctx,
                                                                       const RunEnv& env,
                                                                       const v2::Config& cfg) {
  if (!PersistsCursors(cfg)) return nullptr;
  const auto cs = cfg.FQSettings.GetPersistingCursorSettings();
  auto made = ingest::cursor::NewProvider(cs.Path.value_or(std::string(config::kDefaultCursorPath)),
                                          cs.FileName.value_or("cursor.json"),
                                          cs.FlushInterval.value_or(std::chrono::minutes(3)),
                                          env.logger, env.clock);
  if (!made) {
    env.logger->Warn("Cannot initialize cursor provider, err: %v", made.error());
    return nullptr;
  }
  std::shared_ptr<ingest::cursor::Provider> cursors = *made;
  if (auto r = cursors->Start(ctx); !r) return std::unexpected(r.error());
  // Last of the run, as in the graph generation: its final save holds every line finished
  // while the pipeline and the destinations stop.
  env.stoppers.Add(cursors, runtime::WithPriority(kCursorStopPriority));
  return cursors;
}

}  // namespace

Result<RunPipeline> StartWorkflowPipeline(const Context& ctx, const RunEnv& env,
                                          const RunFacts& facts, const PipelineRequest& req) {
  const v2::FQSetting& fs = req.cfg.FQSettings;
  // The exposition of the agent's statistics, which the runner stops after every run. The
  // views read whether it serves the rules' statistics.
  if (fs.InternalPromStatsEnabled || fs.RuleMetricsPromStatsEnabled) {
    metrics::promstats::Start(*env.logger, fs.InternalPromStatsEnabled,
                              fs.RuleMetricsPromStatsEnabled);
  }
  auto& holder = holders::ProcessRuntime::Process();
  RunPipeline p;
  p.views = holders::WorkflowViews(holder, env.vars, req.file_hand_over);
  auto strategies = ingest::discovery::NewStrategyTables();
  if (!strategies) return std::unexpected(strategies.error());
  p.strategies = std::move(*strategies);
  auto ingesters = std::make_shared<ingest::Factory>(p.views->Config().ingest, env.stoppers);
  p.registries = std::make_shared<metrics::RegistryManager>(*env.logger, env.clock);
  env.stoppers.Add(StopperOf(p.registries, "MetricsRegistryManager"));
  p.beater = req.stat_beater;
  if (!p.beater) {
    auto own = NewStatBeater(env, facts, *p.registries, req.custom_attributes);
    if (!own) return std::unexpected(own.error());
    p.own_beater = *own;
    p.beater = p.own_beater;
  }
  auto cursors = StartWorkflowCursors(ctx, env, req.cfg);
  if (!cursors) return std::unexpected(cursors.error());
  p.manager = std::make_shared<workflow::pipeline::Manager>(p.views->Manager(), ingesters, *cursors,
                                                            req.detector);
  if (auto r = p.manager->Start(ctx); !r) return std::unexpected(r.error());
  env.stoppers.AddBlocking(std::make_shared<ManagerStopper>(p.manager));
  StartRunSourceDetector(req.detector, p.manager, env.stoppers);
  auto flush_watcher = StartCaptureFlushWatcher(holder, ctx, env.stoppers);
  if (!flush_watcher) return std::unexpected(flush_watcher.error());
  p.flush_watcher = *flush_watcher;
  return p;
}

}  // namespace fq::agent
