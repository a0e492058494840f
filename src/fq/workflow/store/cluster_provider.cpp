/*
 * Stores the clusters of each registered source in buckets by age, counts and samples the log
 * lines added to them, and hands out ranked snapshots. A source must be registered before
 * AddClusterSample accepts its lines. SnapshotCluster sorts every bucket, picks the most and least
 * counted clusters, and, unless forced, scales the counts by the share of lines that passed the
 * rate limit and empties the older buckets. One lock shared by the whole process guards the maps
 * and lists. Sample writes and counter increments happen outside it, which is why the counters are
 * accessed atomically.
 */
#include "fq/workflow/store/cluster_provider.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "fq/base/format.h"
#include "fq/config/size.h"
#include "fq/model/noop.h"

namespace fq::workflow::store {

namespace {

std::shared_mutex& ProcessLock() { return ClusterStoreLock(); }

constexpr Duration kOnboardingPeriod = std::chrono::seconds(60);
// Added once per cluster to the byte total in Health, on top of the text sizes.
constexpr int64_t kClusterOverheadBytes = 56;

uint64_t Counter(const model::Cluster& c) {
  // PeriodicCounter is a plain field, so concurrent access has to go through atomic_ref. Relaxed
  // order is enough because no other data is published through the count.
  return std::atomic_ref<const uint64_t>(c.PeriodicCounter).load(std::memory_order_relaxed);
}

int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Tells "10 MiB" from "10MB", ignoring case and trailing spaces. Setting bit 0x20 lowercases an
// ASCII letter.
bool EndsWithIB(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.size() < 2) return false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  return lower(text[text.size() - 2]) == 'i' && lower(text.back()) == 'b';
}

}  // namespace

std::shared_mutex& ClusterStoreLock() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static std::shared_mutex mu;
  return mu;
}

Result<std::shared_ptr<ClusterProvider>> NewClusterProvider(
    const StoreView& rt, const std::string& workflow,
    const AggregatorClusterStoreFactory& aggregator) {
  if (rt.GetAgentMode() == model::kAgentModeAggregator) {
    // Without a factory, aggregator mode is an error; it does not fall back to the default
    // provider.
    if (!aggregator)
      return Errorf(
          "workflow %s runs in aggregator mode but this agent has no aggregator cluster store",
          workflow);
    return aggregator(rt, workflow, rt.GetEventManager());
  }
  return std::make_shared<DefaultClusterProvider>(rt, workflow);
}

Result<int64_t> ParseSizeSetting(std::string_view text) {
  return EndsWithIB(text) ? config::ParseBinarySize(text) : config::ParseDecimalSize(text);
}

int64_t ClusterSampleByteCap(std::string_view text) {
  if (text.empty()) return kDefaultClusterSampleByteCap;
  auto parsed = ParseSizeSetting(text);
  // A setting that cannot be parsed is treated like an empty one. A parsed zero is kept, and
  // NewCluster takes it as no byte cap.
  if (!parsed) return kDefaultClusterSampleByteCap;
  return *parsed;
}

// The words are regex fragments and are joined unescaped: error and fail enabled with ok disabled
// give "(?i)(error|fail)". With nothing enabled there is no value, since an empty group would
// match every pattern.
std::optional<std::string> MergeSentimentWords(const std::map<std::string, bool>& words) {
  std::string joined;
  bool any = false;
  for (const auto& [fragment, enabled] : words) {
    if (!enabled) continue;
    if (any) joined.push_back('|');
    joined.append(fragment);
    any = true;
  }
  if (!any) return std::nullopt;
  return Sprintf("(?i)(%s)", joined);
}

SentimentScorer::SentimentScorer(runtime::Logger& logger, const model::SentimentWords& words)
    : logger_(logger) {
  const auto& builtin = model::BuiltinSentimentWords();
  auto compile = [&](const std::optional<std::map<std::string, bool>>& set,
                     const std::optional<std::map<std::string, bool>>& fallback,
                     std::string_view kind) -> std::shared_ptr<const Regex> {
    // A configured set replaces the built-in one entirely. A set that is present but has no
    // enabled word therefore switches that kind off.
    const auto& chosen = set ? set : fallback;
    if (!chosen) return nullptr;
    auto merged = MergeSentimentWords(*chosen);
    if (!merged) return nullptr;
    auto re = Regex::Compile(*merged);
    if (!re) {
      logger_.Error("Unable to create %s sentiment regex %v", kind, re.error());
      // A set that does not compile is logged and then behaves as if it had no words.
      return nullptr;
    }
    return *re;
  };
  negative_ = compile(words.NegativeWords, builtin.NegativeWords, "negative");
  positive_ = compile(words.PositiveWords, builtin.PositiveWords, "positive");
}

double SentimentScorer::Score(std::string_view pattern) const {
  if (pattern.empty()) return 0;
  // One positive match outweighs any number of negative ones.
  if (positive_ && positive_->Find(pattern)) {
    logger_.Debug("Pattern %s positive exception sentiment score: 0", pattern);
    return 0;
  }
  if (!negative_) return 0;
  double score = 0;
  size_t pos = 0;
  // Each non-overlapping negative match costs one point: with "(?i)(error|fail)", the pattern
  // "Error: fail" scores -2.
  while (pos <= pattern.size()) {
    auto m = negative_->FindAt(pattern, pos);
    if (!m) break;
    score -= 1;
    size_t end = static_cast<size_t>(m->data() - pattern.data()) + m->size();
    // An empty match would leave the position where it is and loop forever, so the search steps
    // one byte on.
    pos = m->empty() ? end + 1 : end;
  }
  logger_.Debug("Pattern %s sentiment score: %f", pattern, score);
  return score;
}

DefaultClusterProvider::DefaultClusterProvider(const StoreView& rt, std::string workflow)
    : rt_(rt),
      logger_(rt.Logger()),
      workflow_(std::move(workflow)),
      sentiment_(rt.Logger(), rt.GetSentimentWords()),
      sample_cap_(ClusterSampleByteCap(rt.Vars().Get("FQ_MAX_CLUSTER_SAMPLE_BYTE_SIZE"))) {
  // These gauges are set only in Health, which also reports their values.
  const metrics::FixedTagGauges tag(rt.GetTag());
  count_ = metrics::BuildGauge(tag, {workflow_, "cluster_count"}).Build();
  bytes_ = metrics::BuildGauge(tag, {workflow_, "cluster_byte"}).Build();
  sample_count_ = metrics::BuildGauge(tag, {workflow_, "cluster_sample_count"}).Build();
  sample_bytes_ = metrics::BuildGauge(tag, {workflow_, "cluster_sample_byte"}).Build();
}

Result<void> DefaultClusterProvider::Start(const Context&) {
  running_ = true;
  return Ok();
}

Result<void> DefaultClusterProvider::Stop(const Context&) {
  running_ = false;
  return Ok();
}

Duration DefaultClusterProvider::Period(const model::ClusterRule& rule) const {
  // During onboarding the fixed period replaces the rule's own when lines are assigned to buckets.
  return rt_.GetOnboardingState() ? kOnboardingPeriod : rule.LoadFrequency;
}

void DefaultClusterProvider::RegisterClusterSource(std::shared_ptr<const model::ClusterRule> rule,
                                                   const model::SourceDef& source) {
  // Config must never be null, since the other methods dereference it without a check.
  if (!rule) rule = std::make_shared<const model::ClusterRule>();
  auto e = std::make_shared<Entry>();
  size_t buckets = 1;
  const auto& late = source.LateArrivalHandling;
  if (late && late->Patterns && late->Patterns->ReportWithOriginalTimestamp.value_or(false)) {
    e->late_arrival = true;
    Duration period = Period(*rule);
    Duration reach = late->Patterns->IgnoreAfter.value_or(Duration::zero());
    // Counts the periods needed to cover the ignore-after time, rounded up: 150s with a period of
    // 60s is 2.5, so 3 buckets. Dividing as double keeps the fraction that integer durations would
    // drop.
    double n = period > Duration::zero()
                   ? std::ceil(std::chrono::duration<double>(reach) /
                               std::chrono::duration<double>(period))
                   : 0;
    if (n < 1) {
      // No usable bucket count: keep the current period's patterns rather than refuse them all.
      logger_.Warn(
          "late arrival of patterns for source %s needs a positive period and ignore-after, "
          "got %v and %v; keeping one bucket",
          source.GroupName(), period, reach);
      n = 1;
    }
    buckets = static_cast<size_t>(n);
  }
  std::string group = source.GroupName();
  if (logger_.TraceOn())
    logger_.Trace("Registering Cluster Config %+v For Source %s, wf: %s, bucketSize: %d",
                  Sprintf("{Name:%s TopLimit:%d SampleSize:%d LoadFrequency:%v}", rule->Name,
                          rule->TopLimit, rule->SampleSize, rule->LoadFrequency),
                  group, workflow_, buckets);
  e->clusters.Clusters.resize(buckets);
  e->clusters.ClustersByID.resize(buckets);
  e->clusters.SourceDef = source;
  e->clusters.Config = std::move(rule);
  // The first unforced snapshot is due one LoadFrequency after registration, not at once.
  e->clusters.LastLoadedTime = rt_.GetClock().Now();
  std::unique_lock lock(ProcessLock());
  // Registering a source again replaces its entry, and the clusters gathered so far go with it.
  // The entry is built before the lock is taken, to hold the process-wide lock briefly.
  entries_.insert_or_assign(std::move(group), std::move(e));
}

void DefaultClusterProvider::UnregisterClusters(const model::SourceDef& source) {
  std::string group = source.GroupName();
  std::unique_lock lock(ProcessLock());
  entries_.erase(group);
  drop_rates_.erase(group);
}

void DefaultClusterProvider::RegisterDropRateRecorder(
    std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder,
    const model::SourceDef& source) {
  std::string group = source.GroupName();
  std::unique_lock lock(ProcessLock());
  // The baselines start at 0, so the first pass rate covers everything the recorder has counted
  // until then.
  drop_rates_.insert_or_assign(std::move(group), DropRateInfo{std::move(recorder), 0, 0});
}

size_t DefaultClusterProvider::Buckets(const model::SourceDef& source) const {
  std::shared_lock lock(ProcessLock());
  auto it = entries_.find(source.GroupName());
  return it == entries_.end() ? 0 : it->second->clusters.Clusters.size();
}

// Reads the entry's buckets, so the caller must hold the lock, shared or exclusive. Bucket 0 is
// the current period, and it is the only one used without late-arrival handling.
Result<size_t> DefaultClusterProvider::BucketIndex(const Entry& e, const model::Log& log) const {
  if (!e.late_arrival) return size_t{0};
  const auto& rule = *e.clusters.Config;
  Duration period = Period(rule);
  int64_t index = 0;
  if (period > Duration::zero()) {
    int64_t age = Nanos(rt_.GetClock().Now()) - log.Timestamp;
    int64_t p = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    // Floor, unlike integer division, sends a slightly future timestamp to -1, which is refused
    // below. With a 60s period, an age of 90s gives bucket 1; an age of 60.5s also gives 1 but is
    // moved back to 0.
    index = static_cast<int64_t>(std::floor(static_cast<double>(age) / static_cast<double>(p)));
    // A line that crossed a boundary less than a second ago stays in the younger bucket.
    if (index != 0 && age >= 0 && age % p < 1'000'000'000) --index;
  }
  if (index < 0 || index >= static_cast<int64_t>(e.clusters.Clusters.size()))
    return Errorf("bucket index out of range, %d for log %s with timestamp %d and load frequency %d",
                  index, log.String(), log.Timestamp,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(rule.LoadFrequency).count());
  return static_cast<size_t>(index);
}

std::shared_ptr<model::Cluster> DefaultClusterProvider::NewCluster(
    std::shared_ptr<model::ClusterData> data, const model::ClusterRule& rule) const {
  auto c = std::make_shared<model::Cluster>();
  // The score must be taken before data is moved into the cluster on the next line.
  c->SentimentScore = sentiment_.Score(data ? data->Pattern : std::string());
  c->Data = std::move(data);
  // A rule without samples gets a no-op buffer, so Samples can be used without a null check.
  c->Samples = rule.SampleSize > 0
                   ? model::NewLogBuffer(rule.SampleSize,
                                         sample_cap_ > 0 ? std::optional<Size>(Size(sample_cap_))
                                                         : std::nullopt,
                                         std::nullopt)
                   : model::NoOpLogBuffer();
  return c;
}

Result<void> DefaultClusterProvider::AddClusterSample(std::shared_ptr<model::ClusterData> data,
                                                      const model::Log& log, bool /*pooled*/,
                                                      const model::SourceDef& source) {
  if (!data) return Errorf("no cluster data for a sample of source %s", source.GroupName());
  std::string group = source.GroupName();
  std::shared_ptr<model::Cluster> cluster;
  int64_t sample_size = 0;
  {
    // Most lines belong to a known cluster and need only the shared lock, so writers of samples do
    // not block one another here.
    std::shared_lock lock(ProcessLock());
    auto it = entries_.find(group);
    if (it == entries_.end())
      return Errorf("input must be registered first to store cluster, %s", group);
    const Entry& e = *it->second;
    auto index = BucketIndex(e, log);
    if (!index) return std::unexpected(index.error());
    const auto& by_id = e.clusters.ClustersByID[*index];
    if (auto c = by_id.find(data->ID); c != by_id.end()) cluster = c->second;
    sample_size = e.clusters.Config->SampleSize;
  }
  if (!cluster) {
    // A shared_mutex cannot be upgraded, and the entry may have been replaced or the cluster added
    // by another thread between the two locks. Source, bucket and cluster are therefore all looked
    // up again.
    std::unique_lock lock(ProcessLock());
    auto it = entries_.find(group);
    if (it == entries_.end())
      return Errorf("input must be registered first to store cluster, %s", group);
    Entry& e = *it->second;
    auto index = BucketIndex(e, log);
    if (!index) return std::unexpected(index.error());
    auto& by_id = e.clusters.ClustersByID[*index];
    if (auto c = by_id.find(data->ID); c != by_id.end()) {
      cluster = c->second;
    } else {
      cluster = NewCluster(data, *e.clusters.Config);
      // The list and the ID map hold the same object and must change together: snapshots read the
      // list, while samples find their cluster through the map.
      e.clusters.Clusters[*index].push_back(cluster);
      by_id.emplace(data->ID, cluster);
    }
    sample_size = e.clusters.Config->SampleSize;
  }
  // The caller may reuse its record: the sample is a copy of its own.
  if (sample_size > 0) cluster->Samples->Write(std::make_shared<model::Log>(log.Copy()));
  // The lock is already released. The local shared_ptr keeps the cluster alive if it is removed
  // meanwhile, and the atomic add loses no concurrent increment.
  std::atomic_ref<uint64_t>(cluster->PeriodicCounter).fetch_add(1, std::memory_order_relaxed);
  return Ok();
}

Result<void> DefaultClusterProvider::RemoveCluster(uint64_t cluster_id,
                                                   const model::SourceDef& source) {
  std::string group = source.GroupName();
  std::unique_lock lock(ProcessLock());
  auto it = entries_.find(group);
  if (it == entries_.end())
    return Errorf("source: %s is not registered so not removing cluster %d", group, cluster_id);
  auto& cl = it->second->clusters;
  bool found = false;
  // With late arrivals, the same ID can have a cluster in several buckets, so all of them are
  // searched.
  for (size_t b = 0; b < cl.ClustersByID.size(); ++b) {
    if (cl.ClustersByID[b].erase(cluster_id) == 0) continue;
    found = true;
    auto& list = cl.Clusters[b];
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]->Data && list[i]->Data->ID == cluster_id) {
        // Filling the gap with the last element avoids shifting the rest. The lost order does not
        // matter, because SnapshotCluster sorts again.
        list[i] = std::move(list.back());
        list.pop_back();
        break;
      }
    }
  }
  if (!found) return Errorf("cluster id: %d not found in source: %s", cluster_id, group);
  return Ok();
}

// Returns the passed share of the lines counted since the last call: 30 dropped and 10 passed give
// 0.25. Each call moves the baselines, so the exclusive lock must be held and a forced snapshot
// must not call this.
double DefaultClusterProvider::PassRate(const std::string& group) {
  auto it = drop_rates_.find(group);
  if (it == drop_rates_.end() || !it->second.recorder) return 1;
  auto& info = it->second;
  double drop = info.recorder->GetDropCount(), pass = info.recorder->GetPassCount();
  double delta_drop = drop - info.last_drop, delta_pass = pass - info.last_pass;
  info.last_drop = drop;
  info.last_pass = pass;
  double total = delta_drop + delta_pass;
  if (total == 0) return 1;
  if (logger_.TraceOn())
    logger_.Trace("deltaDrop: %v, deltaPass: %v, deltaTotal: %v", delta_drop, delta_pass, total);
  return delta_pass / total;
}

std::vector<std::shared_ptr<model::Clusters>> DefaultClusterProvider::SnapshotCluster(bool force) {
  using List = std::vector<std::shared_ptr<model::Cluster>>;
  std::vector<std::shared_ptr<model::Clusters>> out;
  // Exclusive even for a forced snapshot, since the live lists are reordered in place.
  std::unique_lock lock(ProcessLock());
  WallTime now = rt_.GetClock().Now();
  for (auto& [group, e] : entries_) {
    auto& cl = e->clusters;
    const auto& rule = *cl.Config;
    // A forced snapshot includes every source and leaves its counts, buckets, pass-rate baselines
    // and load time as they are.
    if (!force && now - cl.LastLoadedTime < rule.LoadFrequency) continue;
    auto snap = std::make_shared<model::Clusters>();
    // A negative limit becomes 0; cast directly, it would turn into a huge one.
    const auto top = static_cast<size_t>(std::max<int64_t>(rule.TopLimit, 0));
    std::vector<List> full(cl.Clusters.size());
    for (size_t j = 0; j < cl.Clusters.size(); ++j) {
      auto& bucket = cl.Clusters[j];
      // Samples count outside the lock: each counter is read once, so the order is taken from
      // one reading (a comparison that changes during the sort is undefined behaviour).
      std::vector<std::pair<uint64_t, std::shared_ptr<model::Cluster>>> keyed;
      keyed.reserve(bucket.size());
      // The bucket holds empty pointers from here until the sorted ones are moved back below; the
      // exclusive lock keeps others from seeing that.
      for (auto& c : bucket) keyed.emplace_back(Counter(*c), std::move(c));
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < keyed.size(); ++i) bucket[i] = std::move(keyed[i].second);
      const size_t n = bucket.size();
      const size_t k = std::min(n, top);
      if (rule.EnableSendAllPatternsToDestinations) full[j] = bucket;
      List picked(bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(k));
      // The least counted ones, least first, never one already picked.
      const int64_t stop = std::max<int64_t>(static_cast<int64_t>(k) - 1,
                                             static_cast<int64_t>(n) - static_cast<int64_t>(top) - 1);
      // With 10 clusters and a limit of 3, stop is 6 and the indexes 9, 8 and 7 are added. With 5
      // clusters, stop is 2 and only 4 and 3 are added. With 2 clusters, both are already picked
      // and nothing is added.
      for (int64_t i = static_cast<int64_t>(n) - 1; i > stop; --i) picked.push_back(bucket[i]);
      if (logger_.TraceOn())
        logger_.Trace(
            "Bucket %d: picked %d top clusters and %d bottom clusters, total clusters to be "
            "reported: %d. source: %s",
            j, k, picked.size() - k, picked.size(), group);
      snap->Clusters.push_back(std::move(picked));
    }
    // full[0] stays empty when the rule does not ask for all patterns; streaming destinations then
    // get the picked clusters.
    bool stream_full = !full.empty() && !full[0].empty();
    snap->StreamingDestinationClusters = stream_full ? full : snap->Clusters;
    snap->SourceDef = cl.SourceDef;
    snap->Config = cl.Config;
    snap->LastLoadedTime = cl.LastLoadedTime;
    if (!force) {
      double r = PassRate(group);
      if (logger_.TraceOn()) logger_.Trace("Log pass rate is %f for source %s", r, group);
      auto estimate = [&](model::Cluster& c) {
        // Samples keep arriving under the shared lock: the estimate replaces the count it was
        // made from, never one that moved meanwhile.
        std::atomic_ref<uint64_t> counter(c.PeriodicCounter);
        uint64_t old = counter.load(std::memory_order_relaxed);
        uint64_t est = 0;
        do {
          // Scales the count up to what it would be without drops: 40 at a pass rate of 0.25
          // becomes 160. A rate of 0 gives 0 instead of dividing by it. When the exchange fails,
          // old holds the fresh count and the estimate is made again.
          est = r == 0 ? 0 : static_cast<uint64_t>(static_cast<double>(old) / r);
        } while (est != old &&
                 !counter.compare_exchange_weak(old, est, std::memory_order_relaxed));
        if (logger_.TraceOn())
          logger_.Trace("Cluster %s, periodic count: %v, estimate: %v",
                        c.Data ? c.Data->FriendlyName : std::string(), old, est);
      };
      // Both lists of the snapshot point to the same cluster objects. Remembering the picked
      // patterns keeps one from being scaled twice, which would turn 160 into 640.
      std::set<std::string> picked_patterns;
      for (size_t j = 0; j < snap->Clusters.size(); ++j) {
        for (auto& c : snap->Clusters[j]) {
          estimate(*c);
          if (c->Data) picked_patterns.insert(c->Data->Pattern);
        }
        // Older buckets are handed over whole; the current one keeps counting.
        if (j > 0 && !snap->Clusters[j].empty()) {
          // Drops only the provider's references; the snapshot holds its own. Clearing the map as
          // well makes the next late line start a new cluster.
          cl.Clusters[j].clear();
          cl.ClustersByID[j].clear();
        }
      }
      if (stream_full) {
        for (auto& bucket : snap->StreamingDestinationClusters)
          for (auto& c : bucket)
            if (!c->Data || !picked_patterns.contains(c->Data->Pattern)) estimate(*c);
      }
      cl.LastLoadedTime = now;
      // Replaces the time copied above, so an unforced snapshot carries its own time, while a
      // forced one shows the previous load.
      snap->LastLoadedTime = now;
    }
    out.push_back(std::move(snap));
  }
  return out;
}

fq::Health DefaultClusterProvider::Health() {
  double count = 0, bytes = 0, sample_bytes = 0;
  uint32_t samples = 0;
  {
    std::shared_lock lock(ProcessLock());
    for (const auto& [group, e] : entries_) {
      for (const auto& bucket : e->clusters.Clusters) {
        for (const auto& c : bucket) {
          count += 1;
          if (c->Data) {
            int64_t b = kClusterOverheadBytes + static_cast<int64_t>(c->Data->Pattern.size()) +
                        static_cast<int64_t>(c->Data->FriendlyName.size());
            // The size is an estimate from text lengths: a pattern of 20 bytes, a name of 10 and
            // tokens of 4 and 6 count as 56 + 20 + 10 + 10 = 96.
            for (const auto& t : c->Data->Tokens) b += static_cast<int64_t>(t.size());
            bytes += static_cast<double>(b);
          }
          if (c->Samples) {
            auto st = c->Samples->Stats();
            samples += st.LogSize;
            sample_bytes += static_cast<double>(st.ByteSize);
          }
        }
      }
    }
  }
  // The gauges are set after the lock is released, from totals gathered in one pass under it.
  count_->Set(count);
  bytes_->Set(bytes);
  sample_count_->Set(static_cast<double>(samples));
  sample_bytes_->Set(sample_bytes);
  fq::Health h = LifecycleHealth("provider", running_.load());
  for (const auto& g : {count_, bytes_, sample_count_, sample_bytes_})
    h.Metrics[g->Label()] = Value(g->Get());
  return h;
}

}  // namespace fq::workflow::store
