/*
 * Lists the sources behind one configured source again and again, and announces what appears and
 * disappears to every registered workflow. Start launches one task; its Refresh compares each
 * listing with items_ and calls Add or Remove, which send operations to the workflows' queues and,
 * on a processor, tell the aggregator. mu_ guards the items and registrations, lifecycle_mu_
 * orders Start, Stop and the end of the task. Cancelling stop_ctx_ ends the waits of the task.
 * NewWatcher shares a watcher between equal sources through a cache that does not own it.
 */
#include "fq/workflow/discovery/watcher.h"

#include <set>
#include <utility>

#include "fq/base/periodic.h"
#include "fq/base/format.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/metrics/instruments.h"
#include "fq/model/noop.h"
#include "fq/model/records.h"
#include "fq/runtime/start_task.h"

namespace fq::workflow::discovery {

using ingest::discovery::WatchItem;

namespace {

const std::set<std::string>& WatchedTypes() {
  static const std::set<std::string> types{"ECS", "K8s", "Docker", "File"};
  return types;
}

// Joins with single spaces inside brackets: "a" and "b" give "[a b]", no items give "[]". The text
// becomes part of the cache keys.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string RulesText(const std::vector<std::string>& include,
                      const std::vector<std::string>& exclude) {
  return "{" + ListText(include) + " " + ListText(exclude) + "}";
}

}  // namespace

bool WatcherRuntime::Processor() const {
  return run.settings && run.settings->EffectiveAgentMode() == model::kAgentModeProcessor;
}

// A missing, zero or negative setting falls back to the default.
Duration WatcherRuntime::DiscoveryInterval() const {
  const Duration d = run.settings ? run.settings->SourceDiscoveryInterval : Duration::zero();
  // A ticker needs a positive interval.
  return d > Duration::zero() ? d : kDefaultDiscoveryInterval;
}

// name_ and interval_ are read from strategy_ and rt_, the parameters being moved from by then, so
// those two members have to be declared earlier in the class.
Watcher::Watcher(WatcherRuntime rt, model::SourceDef source,
                 std::shared_ptr<ingest::discovery::Strategy> strategy,
                 std::function<void(Watcher*)> on_end)
    : rt_(std::move(rt)),
      source_(std::move(source)),
      strategy_(std::move(strategy)),
      on_end_(std::move(on_end)),
      name_(Sprintf("Watcher-%s", strategy_->Name())),
      interval_(rt_.DiscoveryInterval()) {
  auto [ctx, cancel] = WithCancel(Background(rt_.GetClock()));
  // Set before pods_ is made, which takes a copy to end its lookups when the watcher stops.
  stop_ctx_ = ctx;
  cancel_ = cancel;
  pods_ = std::make_unique<PodEnrichment>(rt_.pod_listener, name_, rt_.GetClock(), rt_.Logger(),
                                          rt_.parent_controllers, stop_ctx_);
  // An enricher is used only when neither part was handed in. If one was, the other stays absent
  // and sets nothing.
  if (!rt_.enrichment_parts.from_path && !rt_.enrichment_parts.dynamic) {
    enricher_ = rt_.enricher ? rt_.enricher
                             : std::make_shared<ingest::enrichment::Enricher>(
                                   ingest::enrichment::EnricherRuntime{.logger = &rt_.Logger(),
                                                                       .clock = &rt_.GetClock(),
                                                                       .attributes = nullptr,
                                                                       .cloud = rt_.cloud});
    rt_.enrichment_parts = NewEnrichmentParts(enricher_);
  }
  if (!rt_.counters.count && !rt_.counters.ten_minutes) {
    const metrics::FixedTagGauges gauges(rt_.run.settings ? rt_.run.settings->Tag : std::string());
    rt_.counters = ingest::file::BuildErrorCounters(gauges, rt_.GetClock());
  }
}

// The task works through a plain this pointer, so it has to be cancelled and joined before the
// members go.
Watcher::~Watcher() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
}

// Runs the task at most once. running_ turns away a second Start, as happens when workflows share
// the watcher, and ended_ turns away a Start that comes after Stop.
void Watcher::Start() {
  std::lock_guard lock(lifecycle_mu_);
  bool expected = false;
  if (ended_ || !running_.compare_exchange_strong(expected, true)) return;
  if (rt_.run.health_manager) rt_.run.health_manager->Register(name_, shared_from_this());
  task_ = runtime::StartTask(rt_.Logger(), name_, [this] { Run(); });
  rt_.Logger().Debug("%s watcher started", name_);
}

void Watcher::Run() {
  Clock& clock = rt_.GetClock();
  const Duration first = rt_.ConfigTest() ? kFirstListingDelayConfigTest : kFirstListingDelay;
  // False when the watcher is stopped during the delay; then nothing is listed and the task goes
  // straight to its cleanup. Workflows that register within the delay are served by the first
  // listing.
  if (clock.Sleep(stop_ctx_, first)) {
    // Listed once directly, because otherwise the first sources would wait a whole interval more.
    Refresh();
    auto ticker = clock.NewTicker(interval_);
    if (!ticker) {
      rt_.Logger().Error("%s cannot list again, err: %v", name_, ticker.error());
      // Without a ticker the sources announced so far stay in place, and the cleanup below still
      // waits for Stop.
      stop_ctx_.Done().Wait();
    } else {
      RunEvery(stop_ctx_, **ticker, [this] { Refresh(); });
    }
  }
  rt_.Logger().Debug("%s stopping", name_);
  // The strategy is used by this task only, so it is released here too.
  strategy_->Stop();
  if (enricher_) enricher_->Stop();
  // Takes the watcher out of the cache, so the next equal source gets a new one. It locks the
  // cache's mutex, and so it is called before lifecycle_mu_ is taken.
  if (on_end_) on_end_(this);
  rt_.Logger().Debug("%s stopped", name_);
  // Stop stores the completion before it cancels, both under this lock, so the task finds it here.
  // Done comes last, after the strategy has been released.
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_) stopped_->Done();
}

// A failed listing changes nothing, so a passing error does not remove sources. A listing that
// succeeds but is empty removes all of them.
void Watcher::Refresh() {
  auto listed = strategy_->List();
  if (!listed) {
    rt_.Logger().Error("%s failed listing, err: %v", name_, listed.error());
    return;
  }
  // The same items as a listing after which every item was served: nothing to add or remove.
  if (!settled_.empty() && ingest::discovery::SameItems(*listed, settled_)) return;
  // Cleared before the work, so a pass that is cut short or incomplete is followed by a full
  // comparison next time.
  settled_.clear();
  std::set<std::string> seen;
  for (const auto& item : *listed) {
    const std::string id = item->ID();
    // Of several items with the same ID the first one counts.
    if (!seen.insert(id).second) continue;
    bool served;
    {
      // Held for the lookup alone, since Add locks mu_ itself.
      std::lock_guard lock(mu_);
      served = items_.contains(id);
    }
    if (!served) Add(item);
    // Leaves before the removal step: with seen only half filled, sources not yet reached would
    // look gone.
    if (stop_ctx_.Err()) return;
  }
  // Collected first, as Remove erases from items_ and would upset a loop over it. The shared
  // pointers also keep each item alive after that erase.
  std::vector<std::shared_ptr<const WatchItem>> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, item] : items_) {
      if (!seen.contains(id)) gone.push_back(item);
    }
  }
  for (const auto& item : gone) {
    if (stop_ctx_.Err()) return;
    Remove(*item);
  }
  // What is left in items_ is a subset of seen, so equal sizes mean equal sets. With a, b and c
  // listed and b dropped by its enrichment, 2 is not 3, settled_ stays empty and b is tried again.
  std::lock_guard lock(mu_);
  // Every item served and no other left (a source enrichment dropped, or that some workflow
  // did not take, is tried again at the next listing).
  if (items_.size() == seen.size()) settled_ = std::move(*listed);
}

// Callers check rt_.aggregator first; it is used here without a test.
Result<void> Watcher::Announce(bool add, const Announcement& a) {
  // Ends at its deadline or when the watcher stops.
  auto [ctx, cancel] = WithTimeout(stop_ctx_, kAnnouncementTimeout);
  Result<void> told =
      add ? rt_.aggregator->AddPipelineDef(ctx, a) : rt_.aggregator->RemovePipelineDef(ctx, a);
  cancel();
  return told;
}

bool Watcher::Send(const Registration& r, model::PipelineOp op) {
  // Read before the op is moved into the queue, as the log line below still needs both.
  const std::string name = op.Name();
  const std::string kind = op.Operation;
  if (auto sent = r.output->Send(stop_ctx_, std::move(op)); !sent) {
    rt_.Logger().Info("%s stopped before handing %s of %s to workflow %s", name_, kind, name,
                      r.workflow);
    return false;
  }
  return true;
}

// Turns one listed item into a definition for each registered workflow. The configured source is
// the template, and the strategy fills in the concrete source.
void Watcher::Add(const std::shared_ptr<const WatchItem>& item) {
  model::SourceDef def = source_;
  strategy_->PopulateSrcDef(def, *item);
  auto attrs = strategy_->GetCustomAttributes(*item);
  model::TagsData tags;
  tags.AddAll(attrs.custom, "source");
  {
    // Runs before mu_ is taken, because a pod lookup can last ten seconds and would hold up
    // AddRuleDef for that time.
    EnrichOutcome outcome;
    if (rt_.enrich) {
      outcome = rt_.enrich(tags, attrs.hidden, def);
    } else {
      auto r = PopulateEnrichmentFields(pods_.get(), rt_.enrichment_parts, tags, attrs.hidden, def);
      outcome = EnrichOutcome{r.drop, r.error};
    }
    // An error without drop is counted and logged, and the source goes on with the tags it has.
    if (outcome.error) TrackError(*outcome.error);
    if (outcome.drop) {
      rt_.Logger().Trace("%s dropped following source due to enrichment failure: %v", name_, def);
      // The item does not enter items_, so the next listing tries it again.
      return;
    }
  }
  if (!tags.Tags.empty()) {
    rt_.Logger().Trace("%s populated enrichment fields successfully: %v", name_, tags.Tags);
  }
  // Adds the enriched tags but keeps values the strategy has set: a key already there with "a"
  // stays "a" even if the tag says "b".
  for (const auto& [k, v] : tags.Tags) attrs.logical_source.try_emplace(k, v);

  // Held to the end of the method, so registrations_ cannot grow between the two loops and defs[i]
  // keeps belonging to registrations_[i].
  std::lock_guard lock(mu_);
  // Tags and definitions are registered before the first send, so they are in place when a
  // workflow receives the source.
  if (rt_.attributes) {
    rt_.attributes->RegisterCustomTags(def.GroupName(), tags);
    rt_.attributes->RegisterHiddenCustomTags(def.GroupName(), attrs.hidden);
  }
  std::vector<model::PipelineDef> defs;
  defs.reserve(registrations_.size());
  for (const Registration& r : registrations_) {
    model::PipelineDef p;
    p.Workflow = r.workflow;
    p.WorkflowConditions = r.conditions;
    p.Filters = r.filters;
    p.Source = def;
    p.Rule = r.rule;
    p.AllFilterDefs = r.all_filters;
    if (rt_.Processor() && rt_.aggregator) {
      Announcement a{rt_.host, def, r.workflow, tags, attrs.logical_source};
      if (auto told = Announce(true, a); !told) {
        rt_.Logger().Error(
            "Failed to send pipelinedef add to aggregator. ignoring this error. srcdef: %s, wf: "
            "%s, err: %v",
            def.Name(), r.workflow, told.error());
      }
    }
    defs.push_back(std::move(p));
  }
  if (rt_.register_pipeline_defs) {
    if (auto registered = rt_.register_pipeline_defs(defs); !registered) {
      rt_.Logger().Warn("Failed to register pipeline defs for source generator, err: %v",
                        registered.error());
    }
  }
  bool delivered = true;
  for (size_t i = 0; i < registrations_.size() && delivered; ++i) {
    model::PipelineOp op;
    // The definition is moved out, as each entry of defs is sent at most once.
    static_cast<model::PipelineDef&>(op) = std::move(defs[i]);
    op.Operation = std::string(model::kPipelineOpAdd);
    delivered = Send(registrations_[i], std::move(op));
  }
  // Kept only when every workflow has it; otherwise the next listing tries again.
  if (delivered) items_[item->ID()] = item;
}

// Builds the definition as Add does, from the template and the item, but without enrichment.
void Watcher::Remove(const WatchItem& item) {
  model::SourceDef def = source_;
  strategy_->PopulateSrcDef(def, item);
  std::lock_guard lock(mu_);
  // Forgotten before the sends, so if the same ID is listed again later, it is added as new.
  items_.erase(item.ID());
  for (const Registration& r : registrations_) {
    if (rt_.Processor() && rt_.aggregator) {
      // The item's tags were not kept by the watcher, so they are read back from the attribute
      // provider by group name; the logical source tags are left empty.
      Announcement a{
          rt_.host,
          def,
          r.workflow,
          rt_.attributes ? rt_.attributes->GetCustomTags(def.GroupName()) : model::TagsData{},
          {}};
      if (auto told = Announce(false, a); !told) {
        rt_.Logger().Error(
            "Failed to send pipelinedef removal to aggregator. ignoring this error. srcdef: %s, "
            "wf: %s, err: %v",
            def.Name(), r.workflow, told.error());
      }
    }
    model::PipelineOp op;
    op.Workflow = r.workflow;
    op.Source = def;
    op.Rule = r.rule;
    op.Filters = r.filters;
    op.AllFilterDefs = r.all_filters;
    op.Operation = std::string(model::kPipelineOpRemove);
    // A send fails when the watcher is stopping, so the remaining workflows are not tried.
    if (!Send(r, std::move(op))) return;
  }
}

void Watcher::AddRuleDef(std::string workflow, std::shared_ptr<PipelineQueue> output,
                         std::vector<model::FilterDef> filters,
                         std::map<std::string, model::FilterDef> all_filters, model::RuleDef rule,
                         std::vector<model::WorkflowConditionDef> conditions) {
  // Waits while Add or Remove is passing a source to the workflows, so a registration takes part
  // from the next source on.
  std::lock_guard lock(mu_);
  registrations_.push_back(Registration{std::move(workflow), std::move(output), std::move(filters),
                                        std::move(all_filters), std::move(rule),
                                        std::move(conditions)});
}

void Watcher::TrackError(const Error& err) {
  rt_.Logger().Error("%v", err);
  last_error_.Store(err);
  // Health falls back on this count when there is no counter.
  errors_.fetch_add(1);
  if (rt_.counters.count) rt_.counters.count->Add(1);
  if (rt_.counters.ten_minutes) rt_.counters.ten_minutes->Add(1);
}

// Returns without waiting for the task. If the task runs, Run signals the completion at its end;
// if it was never started or has already been stopped, the completion is signalled here at once.
void Watcher::Stop(runtime::StopCompletion done) {
  std::unique_lock lock(lifecycle_mu_);
  ended_ = true;
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) {
    lock.unlock();
    done.Done();
    return;
  }
  stopped_ = done;
  // Ends the wait for the next listing and any send a workflow's reader does not take.
  cancel_();
  // Released early, because the task needs this lock to signal its end.
  lock.unlock();
  if (rt_.run.health_manager) rt_.run.health_manager->Deregister(name_);
  pods_->Unsubscribe();
  if (rt_.counters.count) rt_.counters.count->Stop();
  if (rt_.counters.ten_minutes) rt_.counters.ten_minutes->Stop();
  rt_.Logger().Debug("%s watcher stopped", name_);
}

// Without a ten-minute counter, that metric repeats the total.
model::Health Watcher::Health() {
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value("watcher");
  auto err = last_error_.Get();
  h.Metrics["last_error"] = Value(err ? err->message() : std::string("<nil>"));
  const double total =
      rt_.counters.count ? rt_.counters.count->Get() : static_cast<double>(errors_.load());
  h.Metrics["error.count"] = Value(total);
  h.Metrics["error.count.ten_minutes"] =
      Value(rt_.counters.ten_minutes ? rt_.counters.ten_minutes->Get() : total);
  return h;
}

WatcherCache::WatcherCache() {
  // The subscript creates an empty map for each type.
  for (const auto& type : WatchedTypes()) watchers_[type];
}

WatcherCache& WatcherCache::Shared() {
  // Kept for the life of the process: the end callback of a watcher uses a plain pointer to its
  // cache.
  static WatcherCache* cache = new WatcherCache();
  return *cache;
}

std::string WatcherCache::Key(const model::SourceDef& s) {
  if (s.Type == "File") return Sprintf("%s|%s|{%s}", s.Name(), s.Path, ListText(s.Files.Exclude));
  if (s.Type == "K8s") return Sprintf("%s-%s", s.Name(), RulesText(s.Pods.Include, s.Pods.Exclude));
  if (s.Type == "Docker" || s.Type == "ECS") {
    return RulesText(s.Containers.Include, s.Containers.Exclude);
  }
  return "";
}

Result<std::shared_ptr<Watcher>> NewWatcher(WatcherCache& cache, const WatcherRuntime& rt,
                                            const model::SourceDef& source) {
  if (!WatchedTypes().contains(source.Type)) {
    return Errorf("unsupported sourceType %s", source.Type);
  }
  const std::string key = WatcherCache::Key(source);
  // Held while the strategy and the watcher are made, so two callers with the same key cannot both
  // create one.
  std::lock_guard lock(cache.mu_);
  auto& of_type = cache.watchers_[source.Type];
  if (auto it = of_type.find(key); it != of_type.end()) {
    // The entry may outlive its watcher. Then the lock gives null, and the new watcher made below
    // replaces the entry.
    if (auto cached = it->second.watcher.lock()) {
      rt.Logger().Trace("sourceID %s found from watchers cache srcDef %+v", key, source);
      return cached;
    }
  }
  // A strategy function in the runtime takes the place of the built-in construction, whose missing
  // pod listener and counter are filled with no-op ones.
  Result<std::shared_ptr<ingest::discovery::Strategy>> made =
      rt.strategy ? rt.strategy(source) : [&] {
        ingest::discovery::StrategyRuntime srt;
        srt.run = rt.run;
        srt.pod_listener =
            rt.pod_listener ? rt.pod_listener : std::make_shared<model::NoOpPodListener>();
        srt.pod_counter =
            rt.pod_counter ? rt.pod_counter : std::make_shared<model::NoOpPodCounter>();
        srt.vars = rt.vars;
        srt.config_test = rt.ConfigTest();
        srt.strategies = rt.strategies.get();
        srt.read_progress = rt.read_progress;
        srt.pod_log_root = rt.pod_log_root;
        return ingest::discovery::NewStrategy(srt, source);
      }();
  if (!made) return std::unexpected(made.error());
  rt.Logger().Trace("Created new strategy for source type %s, srcdef: %+v", source.Type, source);
  WatcherCache* c = &cache;
  auto watcher = std::make_shared<Watcher>(rt, source, std::move(*made),
                                           [c, type = source.Type, key](Watcher* self) {
                                             std::lock_guard l(c->mu_);
                                             auto& m = c->watchers_[type];
                                             // Erased only if the entry still belongs to the
                                             // ending watcher; a newer one under the same key
                                             // stays. The raw pointer serves for this comparison
                                             // and is not dereferenced.
                                             auto it = m.find(key);
                                             if (it != m.end() && it->second.raw == self)
                                               m.erase(it);
                                           });
  // The cache holds no owning reference, so the callers that receive the watcher have to keep it
  // alive.
  of_type[key] = WatcherCache::Entry{watcher, watcher.get()};
  return watcher;
}

}  // namespace fq::workflow::discovery
