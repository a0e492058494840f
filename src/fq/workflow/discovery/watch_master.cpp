/*
 * Hands a workflow's sources to watchers or straight to its queue, and keeps the one watch master
 * of the process. The default master's Add splits the definitions: discoverable ones are attached
 * to a cached or new watcher, the others are collected and sent after that loop. WatchMasterSlot
 * picks the master by agent mode and reuses it until it reports itself stopped, so the stopped
 * flag set by Stop is what lets a later Get build a new one.
 */
#include "fq/workflow/discovery/watch_master.h"

#include "fq/workflow/discovery/aggregator_master.h"

#include <set>

#include "fq/base/format.h"
#include "fq/model/records.h"
#include "fq/model/source_tags.h"

namespace fq::workflow::discovery {

namespace {
bool Discoverable(const std::string& type) {
  static const std::set<std::string> types{"File", "K8s", "Docker", "ECS"};
  return types.contains(type);
}
}  // namespace

DefaultWatchMaster::DefaultWatchMaster(WatcherRuntime rt, WatcherCache& cache,
                                       runtime::StopRegister& register_)
    : rt_(std::move(rt)), cache_(cache), sr_(register_) {}

Result<void> DefaultWatchMaster::Add(const WorkflowSources& wf) {
  auto& log = rt_.Logger();
  if (log.TraceOn()) {
    std::vector<model::SourceDef> sources;
    for (const model::PipelineDef& def : wf.defs) sources.push_back(def.Source);
    log.Trace("%s pipelineDefs: %+v", Name(), sources);
  }
  // Points into wf.defs, which outlives this call, so nothing is copied until a definition is
  // sent.
  std::vector<const model::PipelineDef*> statics;
  for (const model::PipelineDef& def : wf.defs) {
    const model::SourceDef& src = def.Source;
    if (!Discoverable(src.Type)) {
      statics.push_back(&def);
      continue;
    }
    if (src.Type != "Docker") {
      log.Trace("WatchMaster.Add() sourceType: %s, source: %s, wf: %s", src.Type, src.Name(),
                wf.workflow);
    }
    // The cache may return a watcher that another workflow has already started. Start then has no
    // effect, and this workflow is just one more registration on it. The registration comes before
    // Start, so that a new watcher's first listing already serves this workflow.
    auto watcher = NewWatcher(cache_, rt_, src);
    if (!watcher) {
      return Errorf("unable to get watcher for sourceDef %+v, err: %v", src, watcher.error());
    }
    (*watcher)->AddRuleDef(wf.workflow, wf.output, def.Filters, def.AllFilterDefs, def.Rule,
                           def.WorkflowConditions);
    sr_.AddBlocking(*watcher);
    (*watcher)->Start();
  }
  if (statics.empty()) return {};
  // A failed registration is logged and the sources are still sent.
  if (rt_.register_pipeline_defs) {
    std::vector<model::PipelineDef> copies;
    for (const auto* d : statics) copies.push_back(*d);
    if (auto registered = rt_.register_pipeline_defs(copies); !registered) {
      log.Warn("Failed to register pipeline defs for source generator, err: %v",
               registered.error());
    }
  }
  for (const model::PipelineDef* def : statics) {
    const model::SourceDef& src = def->Source;
    model::TagsData tags;
    tags.AddAll(src.Attributes, "source");
    // Works on the tags, so the source's attributes have to be added first; the hierarchy string
    // it gives becomes the "logicalSource" tag.
    const model::CustomSourceTags source_tags = model::MapToSourceTags(src.Type, &tags.Tags);
    tags.Add("logicalSource", source_tags.ToHierarchyString(src.Type, src.ShortGroupName()),
             "source");
    // Registered before the "Add" is sent, so the tags can be found by group name once the queue's
    // reader sees the source.
    if (rt_.attributes) rt_.attributes->RegisterCustomTags(src.GroupName(), tags);
    if (rt_.Processor() && rt_.aggregator) {
      Announcement a{rt_.host, src, wf.workflow, tags, tags.Tags};
      // Bounded, so an unreachable aggregator cannot hold the assembly.
      auto [ctx, cancel] = WithTimeout(Background(rt_.GetClock()), kAnnouncementTimeout);
      // The local pipeline does not depend on the answer: on failure the error is logged and the
      // "Add" below still goes out.
      auto told = rt_.aggregator->AddPipelineDef(ctx, a);
      cancel();
      if (!told) {
        log.Error(
            "Failed to send pipelinedef add to aggregator. ignoring this error. srcdef: %s, wf: "
            "%s, err: %v",
            src.Name(), wf.workflow, told.error());
      }
    }
    model::PipelineOp op;
    // Copies the definition into the base part of the op; Operation is the op's own field and is
    // set separately.
    static_cast<model::PipelineDef&>(op) = *def;
    op.Operation = std::string(model::kPipelineOpAdd);
    // The first failed send ends the loop, so the static sources after it are not handed over.
    if (auto sent = wf.output->Send(Background(), std::move(op)); !sent) {
      return Errorf("failed to hand source %s to workflow %s, err: %v", src.Name(), wf.workflow,
                    sent.error());
    }
  }
  return {};
}

// Sets the flag and stops no watcher itself: Add has put each of them into the stop register. A
// repeated call changes nothing and logs nothing.
Result<void> DefaultWatchMaster::Stop(const Context&) {
  bool expected = false;
  if (stopped_.compare_exchange_strong(expected, true)) rt_.Logger().Debug("%s stopped", Name());
  return {};
}

std::shared_ptr<DefaultWatchMaster> NewDefaultWatchMaster(const WatcherRuntime& rt,
                                                          WatcherCache& cache,
                                                          runtime::StopRegister& run_register) {
  runtime::StopRegister& sr = runtime::NewChildStopRegister(
      run_register, "DefaultWatchMaster-Stopper", kWatcherStopTimeout, rt.Logger());
  auto master = std::make_shared<DefaultWatchMaster>(rt, cache, sr);
  // The master joins the same child register that its Add later fills with watchers.
  sr.Add(master);
  rt.Logger().Debug("Initialized %s", master->Name());
  return master;
}

WatchMasterSlot& WatchMasterSlot::Shared() {
  // Allocated and never deleted, so the slot stays usable while other static objects are destroyed
  // at exit.
  static WatchMasterSlot* slot = new WatchMasterSlot();
  return *slot;
}

void WatchMasterSlot::ReleaseStopped() {
  // Declared before the lock, so it is destroyed after the unlock: if this is the last reference,
  // the master's destructor runs without mu_ held.
  std::shared_ptr<WatchMaster> released;
  std::lock_guard lock(mu_);
  if (current_ && current_->Stopped()) released = std::move(current_);
}

// The lock covers the creation too, so two concurrent callers get the same master. For that reason
// the aggregator_master factory must not call back into this slot. While an unstopped master
// exists, the parameters serve for logging only. On an error current_ is left as it was.
Result<std::shared_ptr<WatchMaster>> WatchMasterSlot::Get(const WatchMasterParams& p) {
  std::lock_guard lock(mu_);
  if (current_ && !current_->Stopped()) {
    p.rt.Logger().Debug("Returning existing watch master: %v", current_->Name());
    return current_;
  }
  // Without settings the mode counts as not aggregator, and the default master is made.
  const bool aggregator =
      p.rt.run.settings && p.rt.run.settings->EffectiveAgentMode() == model::kAgentModeAggregator;
  std::shared_ptr<WatchMaster> made;
  if (aggregator && p.aggregator_master) {
    auto m = p.aggregator_master();
    if (!m) return std::unexpected(m.error());
    made = std::move(*m);
  } else if (aggregator) {
    if (!p.run_register) return Errorf("a watch master needs the run's stop register");
    AggregatorMasterRuntime art{p.rt, p.events, p.adaptor, p.granular_incoming_metrics};
    auto m = NewAggregatorWatchMaster(std::move(art), *p.run_register);
    if (!m) return std::unexpected(m.error());
    made = std::move(*m);
  } else {
    if (!p.run_register) return Errorf("a watch master needs the run's stop register");
    made =
        NewDefaultWatchMaster(p.rt, p.cache ? *p.cache : WatcherCache::Shared(), *p.run_register);
  }
  current_ = made;
  return made;
}

}  // namespace fq::workflow::discovery
