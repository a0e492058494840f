/*
 * Holds one named store's statistics, alerts, context logs and log-pattern samples until they are
 * drained or exposed. Enqueue and EnqueueAll fill a queue that DequeueAll empties into
 * observations; EnqueueAll also feeds a second table that outlives the drains and backs PromStats.
 * Pattern calls are forwarded to the cluster store, and rule contexts to a RuleContextLogProvider
 * that the caller may supply. NewProvider enters each store in a process-wide registry by name,
 * and Stop or destruction takes it out. Start brings up the cluster store and, with exposition
 * enabled, two callbacks and a sweep task; after Stop the store can't be started again.
 */
#include "fq/workflow/store/provider.h"

#include "fq/base/format.h"
#include "fq/base/time_range.h"
#include "fq/metrics/names.h"
#include "fq/runtime/start_task.h"

namespace fq::workflow::store {

namespace hist = metrics::histogram;

namespace {

// Guards the map behind Stores(). Leave locks it too, so code already holding it must not call
// Leave.
std::mutex registry_mu;
// The pointers are weak, so being registered does not keep a store alive and an entry may have
// expired by the time it is read. std::less<> allows lookups by string_view without building a
// string.
std::map<std::string, std::weak_ptr<Provider>, std::less<>>& Stores() {
  static std::map<std::string, std::weak_ptr<Provider>, std::less<>> stores;
  return stores;
}

// Exposed metrics carry milliseconds, while DequeueAll stamps observations in nanoseconds through
// StoreNanos. Swapping the two would put times off by a factor of a million.
int64_t Millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t StoreNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Put and Get both build their keys here, so the names have to pass through the same conversion on
// both sides for a stored rule to be found.
std::string RuleKey(std::string_view workflow, std::string_view metric) {
  return Sprintf("%s|%s", metrics::ToMetricFriendlyName(workflow),
                 metrics::ToMetricFriendlyName(metric));
}

// Empty fields are kept: "a||b" gives three parts and an empty string gives one, so the part count
// reflects the number of pipes. The views point into s, which must outlive them.
std::vector<std::string_view> SplitPipes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find('|', start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

// ---- rule contexts ----

Result<void> RuleContextLogProvider::Start(const Context&) {
  running_ = true;
  return Ok();
}

// Clearing the rules releases this provider's references to the context providers. Put and Get do
// not consult running_; it feeds Health.
Result<void> RuleContextLogProvider::Stop(const Context&) {
  running_ = false;
  std::unique_lock lock(mu_);
  rules_.clear();
  return Ok();
}

fq::Health RuleContextLogProvider::Health() {
  auto h = LifecycleHealth("rule_context_provider", running_.load());
  std::shared_lock lock(mu_);
  h.Metrics["sources"] = Value::Uint64(rules_.size());
  return h;
}

// Registering the same workflow and metric again for a source replaces both the description and
// the provider.
void RuleContextLogProvider::Put(std::string_view workflow, std::string_view source_id,
                                 std::string_view metric_name, std::string_view description,
                                 std::shared_ptr<ptypes::ContextProvider> provider) {
  std::unique_lock lock(mu_);
  auto it = rules_.find(source_id);
  if (it == rules_.end()) it = rules_.emplace(std::string(source_id), std::map<std::string, Rule>{}).first;
  it->second.insert_or_assign(RuleKey(workflow, metric_name),
                              Rule{std::string(description), std::move(provider)});
}

// Gives nothing when the source, or the workflow and metric pair under it, is unknown. A rule
// stored with a null provider still returns its description, with LastLogs left at its default.
// Read runs under the shared lock, so Put and Delete wait for it while other Gets can proceed.
std::optional<ptypes::RuleContext> RuleContextLogProvider::Get(std::string_view workflow,
                                                               std::string_view source_id,
                                                               std::string_view metric_name) const {
  std::shared_lock lock(mu_);
  auto it = rules_.find(source_id);
  if (it == rules_.end()) return std::nullopt;
  auto r = it->second.find(RuleKey(workflow, metric_name));
  if (r == it->second.end()) return std::nullopt;
  ptypes::RuleContext out;
  if (r->second.provider) out.LastLogs = r->second.provider->Read();
  out.Description = r->second.description;
  return out;
}

// Drops the source's rules for every workflow and metric at once, since the outer map is keyed by
// source alone.
void RuleContextLogProvider::Delete(std::string_view source_id) {
  std::unique_lock lock(mu_);
  if (auto it = rules_.find(source_id); it != rules_.end()) rules_.erase(it);
}

// ---- static rate limits ----

std::optional<int32_t> StaticRateLimitProvider::GetStaticRateLimit(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = limits_.find(key);
  if (it == limits_.end()) return std::nullopt;
  return it->second;
}

void StaticRateLimitProvider::SetStaticRateLimit(std::string_view key, int64_t limit) {
  std::lock_guard lock(mu_);
  limits_.insert_or_assign(std::string(key), static_cast<int32_t>(limit));
}

// ---- the store ----

ProviderOption WithName(std::string name) {
  return [name = std::move(name)](ProviderOptions& o) { o.name = name; };
}
ProviderOption WithLogObjectPoolEnabled() {
  return [](ProviderOptions& o) { o.log_object_pool = true; };
}

// The registry lock is held from the sweep of expired entries to the final emplace, so two
// concurrent callers cannot both claim a name. An explicit name that is still taken gives an
// error, while an empty one is replaced by a generated name.
Result<std::shared_ptr<Provider>> NewProvider(const StoreView& rt,
                                              std::shared_ptr<store::ClusterProvider> clusters,
                                              std::shared_ptr<RuleContextLogProvider> rule_contexts,
                                              std::shared_ptr<model::HealthManager> health,
                                              std::vector<ProviderOption> options) {
  ProviderOptions o;
  for (auto& opt : options)
    if (opt) opt(o);
  std::lock_guard lock(registry_mu);
  auto& stores = Stores();
  std::erase_if(stores, [](const auto& kv) { return kv.second.expired(); });
  if (o.name.empty()) {
    // The count alone could name a store that is still registered once an earlier one left.
    for (size_t n = stores.size();; ++n) {
      // For example, with store-0 gone and store-1 still registered the count is 1, so store-1 is
      // tried, found taken, and store-2 is used.
      o.name = Sprintf("store-%d", n);
      if (!stores.contains(o.name)) break;
    }
  }
  if (stores.contains(o.name))
    return Errorf("duplicate store provider registration with name %s", o.name);
  auto p = std::make_shared<Provider>(rt, o.name, o.log_object_pool, std::move(clusters),
                                      std::move(rule_contexts), std::move(health));
  stores.emplace(o.name, p);
  return p;
}

// Returns null both for an unknown name and for a store that has been destroyed but not yet swept
// out. A non-null result keeps the store alive for as long as the caller holds it.
std::shared_ptr<Provider> LookupProvider(std::string_view name) {
  std::lock_guard lock(registry_mu);
  auto it = Stores().find(name);
  return it == Stores().end() ? nullptr : it->second.lock();
}

Provider::Provider(const StoreView& rt, std::string name, bool log_object_pool,
                   std::shared_ptr<store::ClusterProvider> clusters,
                   std::shared_ptr<RuleContextLogProvider> rule_contexts,
                   std::shared_ptr<model::HealthManager> health)
    : rt_(rt),
      logger_(rt.Logger()),
      name_(std::move(name)),
      log_object_pool_(log_object_pool),
      clusters_(std::move(clusters)),
      rule_contexts_(rule_contexts ? std::move(rule_contexts)
                                   : std::make_shared<RuleContextLogProvider>()),
      health_(std::move(health)),
      attributes_(rt.GetAttributeProvider()) {
  // The reporter gets a weak pointer, so registering for health does not by itself extend the
  // cluster store's life. Stop deregisters it under the same name.
  if (health_ && clusters_)
    health_->Register(clusters_->Name(), ptypes::ReporterOf(std::weak_ptr<Component>(clusters_)));
}

Provider::~Provider() { Leave(); }

// Reached from Stop and again from the destructor; registered_ turns the second call into a no-op.
void Provider::Leave() {
  std::lock_guard lock(registry_mu);
  if (!registered_) return;
  registered_ = false;
  auto& stores = Stores();
  if (auto it = stores.find(name_); it != stores.end()) {
    // During destruction the weak pointer to this store no longer locks, so a null result is
    // erased as well. A live pointer to a different store means the name has been reused, and that
    // entry must stay.
    auto p = it->second.lock();
    if (!p || p.get() == this) stores.erase(it);
  }
}

// A second call, or a call after Stop, returns Ok and does nothing.
Result<void> Provider::Start(const Context& ctx) {
  std::lock_guard lock(life_mu_);
  if (started_ || stopped_) return Ok();
  started_ = true;
  if (clusters_)
    if (auto r = clusters_->Start(ctx); !r) return r;
  if (rt_.PromEnabled()) {
    // Both callbacks and the sweep task capture a raw this, so Stop has to withdraw them and join
    // the task before the store goes away.
    rt_.PublishProm(name_, [this] { return PromStats(); });
    rt_.PublishProm(Sprintf("%s_clusters", name_), [this] { return PromClusters(); });
    // Set before the ticker is made, so that Stop still withdraws the callbacks if NewTicker
    // fails.
    published_ = true;
    auto ticker = rt_.GetClock().NewTicker(kPromSweepInterval);
    if (!ticker) return std::unexpected(ticker.error());
    expiry_ = runtime::StartTask(logger_, Sprintf("store-cleanup-%s", name_),
                                 [this, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
                                   while (true) {
                                     std::optional<WallTime> tick;
                                     std::optional<int> stop;
                                     // Case 0 is a tick and leads to a sweep. Closing stop_expiry_
                                     // makes the other case ready, which ends the loop and lets
                                     // the join in Stop return.
                                     if (Select({RecvCase(t->C(), tick),
                                                 RecvCase(stop_expiry_, stop)}) != 0)
                                       break;
                                     ExpirePromStats();
                                   }
                                   t->Stop();
                                   logger_.Debug("Store provider cleanup %s stopped", name_);
                                 });
  }
  return Ok();
}

Result<void> Provider::Stop(const Context& deadline) {
  {
    // The lock covers just the flag change. Holding it through the join and the cluster store's
    // shutdown would block Health for that long.
    std::lock_guard lock(life_mu_);
    if (stopped_) return Ok();
    stopped_ = true;
  }
  // A threshold check waiting to hand over an alert gives up now.
  alerts_.Close();
  stop_expiry_.Close();
  if (expiry_.joinable()) expiry_.Join();
  if (published_) {
    rt_.UnPublishProm(name_);
    rt_.UnPublishProm(Sprintf("%s_clusters", name_));
  }
  if (clusters_) {
    (void)clusters_->Stop(deadline);
    if (health_) health_->Deregister(clusters_->Name());
  }
  // The name is given up after the callbacks published under it are withdrawn. In the other order,
  // a new store with the same name could publish its own and have them removed here.
  Leave();
  return Ok();
}

fq::Health Provider::Health() {
  bool running;
  {
    std::lock_guard lock(life_mu_);
    running = started_ && !stopped_;
  }
  auto h = LifecycleHealth("metric_store", running);
  {
    std::lock_guard lock(temp_mu_);
    h.Metrics["queued"] = Value::Uint64(temp_.size());
  }
  h.Metrics["dropped_alerts"] = Value::Uint64(dropped_alerts_.load());
  return h;
}

// Keeps the latest value for each name until the next drain, without adding up. A Timestamp of 0
// means now; other values are read as Unix seconds. The table behind PromStats is not touched.
void Provider::Enqueue(const hist::Item& item, const std::vector<hist::KeyVal>& attrs) {
  WallTime at = item.Timestamp != 0 ? ClampedUnixTime<std::chrono::seconds>(item.Timestamp)
                                    : rt_.GetClock().Now();
  std::lock_guard lock(temp_mu_);
  auto it = temp_.find(item.Name);
  // A queued statistic keeps the attributes it was queued with.
  if (it == temp_.end()) it = temp_.emplace(item.Name, Stamped{{0, attrs}, at}).first;
  it->second.at = at;
  it->second.stat.Value = item.Value;
}

// The queue receives each value as it comes, while the exposed table accumulates names ending in
// "count" or "sum". Two calls with 5 and then 3 for "x.count" leave 3 queued, if nothing drained
// in between, and 8 exposed; for "x.max" both hold 3.
void Provider::EnqueueAll(const std::map<std::string, double>& stats,
                          const std::vector<hist::KeyVal>& attrs) {
  WallTime now = rt_.GetClock().Now();
  // Both tables change under both locks, so they see batches in the same order. Code that needs
  // the two locks together must take temp_mu_ first, as here, to avoid a deadlock.
  std::lock_guard temp_lock(temp_mu_);
  std::lock_guard prom_lock(prom_mu_);
  for (const auto& [name, value] : stats) {
    Stamped entry{{value, attrs}, now};
    temp_.insert_or_assign(name, entry);
    auto p = prom_.find(name);
    if (p == prom_.end()) {
      prom_.emplace(name, std::move(entry));
      continue;
    }
    p->second.at = now;
    if (name.ends_with("count") || name.ends_with("sum"))
      p->second.stat.Value += value;
    else
      p->second.stat.Value = value;
  }
}

// Copies the queue without draining it; the result is always set, and is an empty map when nothing
// is queued.
std::optional<ptypes::StatMap> Provider::Peek() {
  ptypes::StatMap out;
  std::lock_guard lock(temp_mu_);
  for (const auto& [name, e] : temp_) out.emplace(name, std::make_shared<hist::Stat>(e.stat));
  return out;
}

// Drains the queue and makes one group with a single observation per statistic.
model::Observations Provider::DequeueAll() {
  std::map<std::string, Stamped> queued;
  {
    std::lock_guard lock(temp_mu_);
    // Swapping keeps the lock short: attribute lookups and conversion run afterwards, and values
    // arriving meanwhile go into the fresh queue for the next drain.
    queued.swap(temp_);
  }
  model::Observations out;
  for (auto& [name, e] : queued) {
    auto attrs = std::make_shared<model::ObservationAttributes>(
        attributes_ ? attributes_->Get(name) : model::ObservationAttributes{});
    auto o = std::make_shared<model::Observation>();
    o->Timestamp = StoreNanos(e.at);
    o->FloatValue = e.stat.Value;
    const std::string* override_name = nullptr;
    for (const auto& kv : e.stat.Attrs) {
      if (kv.Key == hist::kMetricNameOverrideKey) {
        // Points into the drained entry, which lives until the function returns. The override key
        // renames the metric and is not emitted as a tag.
        override_name = &kv.Val;
        continue;
      }
      o->Tags.insert_or_assign(kv.Key, kv.Val);
      o->TagsMetadata.insert_or_assign(kv.Key,
                                       model::TagMetadata{std::string(model::kTagTypeMetricDimension)});
    }
    // An override of "latency" with StatType "p95" gives the name "latency.p95".
    if (override_name) attrs->Name = Sprintf("%s.%s", *override_name, attrs->StatType);
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = std::move(attrs);
    g->Observations.push_back(std::move(o));
    out.Groups.push_back(std::move(g));
  }
  return out;
}

// A send that fails, for instance because Stop closed the channel, is counted in dropped_alerts_,
// which Health reports, and is returned to the caller as an error.
Result<void> Provider::EnqueueAlert(const Context& ctx, std::shared_ptr<metrics::Alert> alert) {
  auto sent = alerts_.Send(ctx, std::move(alert));
  if (!sent) {
    dropped_alerts_.fetch_add(1);
    return Errorf("alert not handed over by store %s: %v", name_, sent.error());
  }
  return Ok();
}

void Provider::RegisterContextSource(std::string_view source_id,
                                     std::shared_ptr<ptypes::ContextProvider> provider) {
  logger_.Debug("AnomalyContextRecorder is being registered for source: %v", source_id);
  std::lock_guard lock(contexts_mu_);
  contexts_.insert_or_assign(std::string(source_id), std::move(provider));
}

void Provider::UnRegisterContextSource(std::string_view source_id) {
  logger_.Debug("AnomalyContextRecorder is being unregistered for source: %v", source_id);
  std::lock_guard lock(contexts_mu_);
  if (auto it = contexts_.find(source_id); it != contexts_.end()) contexts_.erase(it);
}

// An unknown source or a null provider gives an empty list. Read runs with contexts_mu_ held, so
// other threads registering or unregistering a source wait until it returns.
std::vector<std::shared_ptr<model::Log>> Provider::ReadContext(std::string_view source_id) {
  std::lock_guard lock(contexts_mu_);
  auto it = contexts_.find(source_id);
  if (it == contexts_.end() || !it->second) {
    logger_.Debug("Couldn't find context log provider for source: %s", source_id);
    return {};
  }
  return it->second->Read();
}

void Provider::RegisterRuleContextSource(std::string_view workflow, std::string_view source_id,
                                         std::string_view metric_name,
                                         std::string_view description,
                                         std::shared_ptr<ptypes::ContextProvider> provider) {
  rule_contexts_->Put(workflow, source_id, metric_name, description, std::move(provider));
}

void Provider::UnRegisterRuleContextSource(std::string_view source_id) {
  rule_contexts_->Delete(source_id);
}

std::optional<ptypes::RuleContext> Provider::GetRuleContextSource(std::string_view workflow,
                                                                  std::string_view source_id,
                                                                  std::string_view metric_name) {
  return rule_contexts_->Get(workflow, source_id, metric_name);
}

// Passes on the pool setting chosen at construction, which tells the cluster store whether the
// caller will reuse log. Without a cluster store, adding and removing return errors, whereas
// registering and unregistering do nothing.
Result<void> Provider::AddClusterSample(const model::SourceDef& source,
                                        std::shared_ptr<model::ClusterData> data,
                                        const model::Log& log) {
  if (!clusters_) return Errorf("store %s has no cluster store", name_);
  return clusters_->AddClusterSample(std::move(data), log, log_object_pool_, source);
}

void Provider::RegisterClusterSource(const model::SourceDef& source,
                                     std::shared_ptr<const model::ClusterRule> rule) {
  if (clusters_) clusters_->RegisterClusterSource(std::move(rule), source);
}

void Provider::RegisterDropRateRecorder(
    const model::SourceDef& source,
    std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder) {
  if (clusters_) clusters_->RegisterDropRateRecorder(std::move(recorder), source);
}

Result<void> Provider::RemoveCluster(const model::SourceDef& source, uint64_t cluster_id) {
  if (!clusters_) return Errorf("store %s has no cluster store", name_);
  return clusters_->RemoveCluster(cluster_id, source);
}

void Provider::UnregisterClusters(const model::SourceDef& source) {
  if (clusters_) clusters_->UnregisterClusters(source);
}

// Changes the cluster store's state: the due sources are handed over and their counts become
// estimates. A caller that just wants to look should use ExpvarClusters, which forces a snapshot
// of every source and alters nothing.
std::vector<std::shared_ptr<model::Clusters>> Provider::Clusters() {
  return clusters_ ? clusters_->SnapshotCluster(false)
                   : std::vector<std::shared_ptr<model::Clusters>>{};
}

std::vector<std::shared_ptr<model::Clusters>> Provider::ExpvarClusters() {
  return clusters_ ? clusters_->SnapshotCluster(true)
                   : std::vector<std::shared_ptr<model::Clusters>>{};
}

// Copies the table under the lock and builds the metrics outside it, so a scrape does not hold up
// EnqueueAll during attribute lookups.
std::vector<metrics::exp::PromMetric> Provider::PromStats() {
  std::vector<std::pair<std::string, Stamped>> entries;
  {
    std::lock_guard lock(prom_mu_);
    entries.assign(prom_.begin(), prom_.end());
  }
  std::vector<metrics::exp::PromMetric> out;
  for (const auto& [name, e] : entries) {
    // The fields are tag, metric type, host, source type, source and metric name, so
    // "web|log|h1|File|app|errors.count" is exposed as errors.count with the first five as labels.
    auto parts = SplitPipes(name);
    // A malformed name is left out; the others are still exposed.
    if (parts.size() != 6) continue;
    metrics::exp::PromMetric m;
    // Custom tags go in first, so the built-in labels set below win when a key is the same.
    if (attributes_) m.Labels = attributes_->Get(name).CustomTags;
    m.Labels["tag"] = std::string(parts[0]);
    m.Labels["metricType"] = std::string(parts[1]);
    m.Labels["host"] = std::string(parts[2]);
    m.Labels["sourceType"] = std::string(parts[3]);
    if (parts[3] != "K8s") m.Labels["source"] = std::string(parts[4]);
    m.Labels["workflow"] = name_;
    m.Name = std::string(parts[5]);
    m.Value = e.stat.Value;
    m.Timestamp = Millis(e.at);
    out.push_back(std::move(m));
  }
  return out;
}

// Exposes one metric per pattern, with its count as the value. The forced snapshot matters here: a
// scrape must not use up the due data that Clusters hands over.
std::vector<metrics::exp::PromMetric> Provider::PromClusters() {
  std::vector<metrics::exp::PromMetric> out;
  if (!clusters_) return out;
  bool aggregator = rt_.GetAgentMode() == model::kAgentModeAggregator;
  for (const auto& snap : clusters_->SnapshotCluster(true)) {
    if (!snap) continue;
    const auto& src = snap->SourceDef;
    auto sample = [&](const std::string& friendly, const std::string& pattern, double count) {
      metrics::exp::PromMetric m;
      m.Name = friendly;
      m.Value = count;
      if (attributes_)
        m.Labels = attributes_->Get(Sprintf("%s|%s.count", src.GroupName(), friendly)).CustomTags;
      m.Labels["pattern"] = pattern;
      m.Labels["tag"] = src.Tag;
      m.Labels["host"] = src.Host;
      m.Labels["workflow"] = name_;
      m.Labels["metricType"] = "cluster";
      m.Labels["sourceType"] = src.Type;
      if (src.Type != "K8s") m.Labels["source"] = src.ShortGroupName();
      out.push_back(std::move(m));
    };
    // The aggregator's store fills AggregatorClusters rather than Clusters. In both modes just the
    // front bucket is read, and a source without one is skipped.
    if (aggregator) {
      if (snap->AggregatorClusters.empty() || !snap->AggregatorClusters.front()) continue;
      for (const auto& c : snap->AggregatorClusters.front()->Clusters)
        if (c) sample(c->FriendlyName, c->Pattern, static_cast<double>(c->Count));
    } else {
      if (snap->Clusters.empty()) continue;
      for (const auto& c : snap->Clusters.front())
        if (c && c->Data)
          sample(c->Data->FriendlyName, c->Data->Pattern, static_cast<double>(c->Data->Count));
    }
  }
  return out;
}

// Removes names that EnqueueAll has not updated for longer than kPromRetention; an entry exactly
// that old stays until a later sweep. An accumulated count or sum that expires starts again from
// its next value.
void Provider::ExpirePromStats() {
  WallTime now = rt_.GetClock().Now();
  std::lock_guard lock(prom_mu_);
  std::erase_if(prom_, [&](const auto& kv) { return now - kv.second.at > kPromRetention; });
}

}  // namespace fq::workflow::store
