/*
 * Keeps the sources of one input node in step with what a discovery strategy lists. Start launches
 * one task that lists after an initial delay and then on each tick; Refresh compares the listing
 * with items_ and adds or removes the difference through the input node manager. items_, refused_
 * and settled_ are used by that task without a lock, while lifecycle_mu_ orders Start, Stop and
 * the task's end. Stop only cancels; the task signals completion once it has wound down.
 */
#include "fq/graph/inputs/watcher.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/periodic.h"
#include "fq/ingest/discovery/file_strategy.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/model/noop.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::inputs {

using ingest::discovery::WatchItem;

// Members are initialised in declaration order. strategy_ and rt_ are read here after their
// parameters were moved from, so both must be declared ahead of name_, refresh_interval_ and
// counters_.
Watcher::Watcher(InputsView runtime, std::shared_ptr<InputNodeManager> manager,
                 std::string node_name, model::SourceDef source,
                 std::shared_ptr<ingest::discovery::Strategy> strategy)
    : rt_(std::move(runtime)),
      manager_(std::move(manager)),
      node_name_(std::move(node_name)),
      source_(std::move(source)),
      strategy_(std::move(strategy)),
      name_(Sprintf("Watcher-%s", strategy_->Name())),
      refresh_interval_(rt_.GetSourceDiscoveryInterval()),
      counters_(ingest::file::BuildErrorCounters(*rt_.ingest, rt_.GetClock())) {}

// The task captures this, so it is cancelled and joined before the members go away, even when Stop
// was never called.
Watcher::~Watcher() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
}

Result<void> Watcher::Start(const Context& ctx) {
  std::lock_guard lock(lifecycle_mu_);
  bool expected = false;
  if (ended_ || !running_.compare_exchange_strong(expected, true)) return Ok();
  rt_.run.health_manager->Register(name_, shared_from_this());
  // The run context comes from Background, not from ctx, so the end of the caller's context does
  // not end the watcher.
  auto [run_ctx, cancel] = WithCancel(Background(rt_.GetClock()));
  cancel_ = cancel;
  task_ = runtime::StartTask(rt_.Logger(), name_, [this, c = run_ctx] { Run(c); });
  rt_.Logger().DebugC(ctx, "%s watcher started", name_);
  return Ok();
}

void Watcher::Run(Context ctx) {
  const Duration first =
      rt_.GetRunningConfigTest() ? kFirstListingDelayConfigTest : kFirstListingDelay;
  if (rt_.GetClock().Sleep(ctx, first)) {
    Refresh();
    auto ticker = rt_.GetClock().NewTicker(refresh_interval_);
    if (!ticker) {
      rt_.Logger().Error("%s cannot list again, err: %v", name_, ticker.error());
      // Without a ticker the sources found so far stay in place. The task still waits for the
      // cancel, so the strategy is released and completion signalled only at the stop.
      ctx.Done().Wait();
    } else {
      RunEvery(ctx, **ticker, [this] { Refresh(); });
    }
  }
  // The strategy is used by this task only, so it is released here too.
  strategy_->Stop();
  rt_.Logger().Debug("%s stopping", name_);
  // Stop stores the completion and cancels under this lock, so a task ended by Stop finds stopped_
  // set. It is empty when the destructor did the cancelling.
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_) stopped_->Done();
}

void Watcher::Refresh() {
  auto listed = strategy_->List();
  auto& log = rt_.Logger();
  // A failed listing leaves the running sources alone, whereas an empty one would remove them all.
  if (!listed) {
    log.Error("%s failed listing, err: %v", name_, listed.error());
    TrackError(listed.error(), 1);
    return;
  }
  if (log.TraceOn()) {
    log.Trace("%s got %d items from strategy: %s", name_, listed->size(), strategy_->Name());
    for (size_t i = 0; i < listed->size(); ++i) {
      log.Trace("%s got item no. %d: %s", name_, i + 1, (*listed)[i]->ID());
    }
  }
  // The same items as a listing that made a source of each: nothing to add or remove.
  if (!settled_.empty() && ingest::discovery::SameItems(*listed, settled_)) return;
  settled_.clear();
  multierr::Error errs;
  // Looked up by hash: a listing of thousands of paths that share a long folder prefix is
  // walked at every refresh.
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (const auto& item : *listed) ids.push_back(item->ID());
  // The views point into ids, which is filled beforehand and not changed again; a vector that grew
  // would move its strings and leave the views dangling.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (size_t i = 0; i < listed->size(); ++i) {
    // A stop ends the listing between two sources.
    if (ended_.load()) return;
    const auto& item = (*listed)[i];
    const std::string& id = ids[i];
    // The insert comes first so that ids already in items_ count as seen too, which spares them in
    // the removal loop. A duplicate within one listing fails the insert and is passed over.
    if (!seen.insert(id).second || items_.contains(id)) continue;
    auto refused = refused_.find(id);
    if (refused != refused_.end() && refused->second.skip > 0) {
      --refused->second.skip;
      continue;
    }
    if (auto added = AddItem(*item); !added) {
      errs.Append(Errorf("failed to add source, err: %v", added.error()));
      Pending& p = refused_[id];
      p.item = item;
      p.failures++;
      // The listings to sit out double with each failure: 1, 2, 4 and so on up to 64, capped by
      // kMaxRetrySkips. After a first failure the next listing only lowers skip to 0, and the one
      // after it tries again.
      p.skip = std::min(kMaxRetrySkips, 1 << std::min(p.failures - 1, 6));
      continue;
    }
    if (refused != refused_.end()) refused_.erase(refused);
    items_[id] = item;
  }
  // A refused item that is no longer listed is forgotten, so if it comes back it is tried at once
  // with no failures counted.
  for (auto it = refused_.begin(); it != refused_.end();) {
    it = seen.contains(it->first) ? std::next(it) : refused_.erase(it);
  }
  for (auto it = items_.begin(); it != items_.end();) {
    if (ended_.load()) return;
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    auto item = it->second;
    // Forgotten first, so a removal that fails is not repeated at every listing.
    it = items_.erase(it);
    if (auto removed = RemoveItem(*item); !removed) {
      errs.Append(Errorf("failed to remove source, err: %v", removed.error()));
    }
  }
  // Items being sat out add no error, so refused_ is checked as well; otherwise an unchanged
  // listing would return early and they would not be retried.
  if (refused_.empty() && !errs.ErrorOrNil()) settled_ = std::move(*listed);
  if (auto e = errs.ErrorOrNil()) {
    TrackError(*e, static_cast<int>(errs.Len()));
    log.Error("%s had some errors while refreshing sources, err: %v", name_, *e);
  }
}

void Watcher::TrackError(const Error& err, int count) {
  last_error_.Store(err);
  if (counters_.count) counters_.count->Add(count);
  if (counters_.ten_minutes) counters_.ten_minutes->Add(count);
}

Result<void> Watcher::AddItem(const WatchItem& item) {
  model::SourceDef def = source_;
  strategy_->PopulateSrcDef(def, item);
  auto attrs = strategy_->GetCustomAttributes(item);
  AttributeMap attributes = std::move(attrs.custom);
  // Hidden attributes are laid over the custom ones, so they win where both hold the same key.
  for (auto& [k, v] : attrs.hidden) attributes[k] = v;
  std::lock_guard lock(mu_);
  const std::string id = item.ID();
  rt_.Logger().Trace("Adding item: %s", id);
  if (auto added = manager_->AddSource(Background(), node_name_, attributes, def); !added) {
    return Errorf("failed to add source to input node manager, err: %v", added.error());
  }
  rt_.Logger().Trace("%s added new source: %s. Source def: %+v", name_, id, def);
  return {};
}

Result<void> Watcher::RemoveItem(const WatchItem& item) {
  model::SourceDef def = source_;
  strategy_->PopulateSrcDef(def, item);
  std::lock_guard lock(mu_);
  const std::string id = item.ID();
  if (auto removed = manager_->RemoveSource(Background(), node_name_, def); !removed) {
    return Errorf("failed to remove source from input node manager, err: %v", removed.error());
  }
  rt_.Logger().Trace("%s removed source: %s. Source def: %+v", name_, id, def);
  return {};
}

void Watcher::Stop(runtime::StopCompletion done) {
  std::unique_lock lock(lifecycle_mu_);
  ended_ = true;
  bool expected = true;
  // A watcher that is not running will not signal its end through this completion, so done is
  // completed at once.
  if (!running_.compare_exchange_strong(expected, false)) {
    lock.unlock();
    done.Done();
    return;
  }
  stopped_ = done;
  if (cancel_) cancel_();
  lock.unlock();
  rt_.run.health_manager->Deregister(name_);
  if (counters_.count) counters_.count->Stop();
  if (counters_.ten_minutes) counters_.ten_minutes->Stop();
  rt_.Logger().Debug("%s stopped", name_);
}

Result<void> Watcher::Stop(const Context& deadline) {
  runtime::StopCompletion done;
  Stop(done);
  // Run completes this channel through the watcher's copy of done, after releasing the strategy. A
  // timeout only reports the delay: the cancel stands and the task goes on winding down.
  if (!done.channel().ReceiveFor(TimeLeft(deadline, kWatcherComponentStopTimeout))) {
    return Errorf("%s did not stop in time", name_);
  }
  return Ok();
}

model::Health Watcher::Health() {
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value("watcher");
  auto err = last_error_.Get();
  h.Metrics["last_error"] = Value(err ? err->message() : std::string("<nil>"));
  auto count = [](const std::shared_ptr<metrics::Counter>& c) {
    return Value::Int64(c ? static_cast<int64_t>(c->Get()) : 0);
  };
  h.Metrics["error.count"] = count(counters_.count);
  h.Metrics["error.count.ten_minutes"] = count(counters_.ten_minutes);
  return h;
}

std::shared_ptr<Watcher> NewWatcherWithStrategy(
    InputsView runtime, std::shared_ptr<InputNodeManager> manager, const std::string& node_name,
    const model::SourceDef& source, std::shared_ptr<ingest::discovery::Strategy> strategy) {
  auto w = std::make_shared<Watcher>(std::move(runtime), std::move(manager), node_name, source,
                                     std::move(strategy));
  return w;
}

Result<std::shared_ptr<Watcher>> NewWatcher(InputsView runtime,
                                            std::shared_ptr<InputNodeManager> manager,
                                            const std::string& node_name,
                                            const model::SourceDef& source) {
  // The watched types from the discovery table (the configuration-test twins in a
  // configuration test).
  ingest::discovery::StrategyRuntime srt;
  srt.run = runtime.run;
  // An absent listener or counter is replaced by a no-op object, so the strategy gets a non-null
  // pointer either way.
  srt.pod_listener =
      runtime.pod_listener ? runtime.pod_listener : std::make_shared<model::NoOpPodListener>();
  srt.pod_counter =
      runtime.pod_counter ? runtime.pod_counter : std::make_shared<model::NoOpPodCounter>();
  srt.config_test = runtime.GetRunningConfigTest();
  srt.strategies = runtime.types.strategies.get();
  srt.pod_log_root = runtime.pod_log_root;
  srt.vars = runtime.vars;
  srt.read_progress = runtime.ingest->GetReadProgress();
  srt.docker_client = runtime.docker_client;
  auto made = ingest::discovery::NewStrategy(srt, source);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<ingest::discovery::Strategy> strategy = std::move(*made);
  auto w =
      NewWatcherWithStrategy(runtime, std::move(manager), node_name, source, std::move(strategy));
  runtime.Logger().Debug(
      "Created new watcher for source type: %s, source definition: %+v, source discovery "
      "interval: %s",
      source.Type, source, runtime.GetSourceDiscoveryInterval());
  return w;
}

}  // namespace fq::graph::inputs
