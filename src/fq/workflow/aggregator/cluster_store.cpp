/*
 * Collects the cluster patterns that hosts report for a logical source and turns them into
 * snapshots. ProcessEvent unpacks an event and AddAggClusters merges it into clusters_ under its
 * logical group name. SnapshotCluster then has Rank order each entry, with MergeSamples combining
 * the samples of equal patterns, puts the picked patterns into a snapshot and empties the maps.
 * Merging and snapshots both take store::ClusterStoreLock() exclusively, a lock that is not this
 * object's own. clusters_ and config_timestamps_ are filled and cleared together, while
 * prom_clusters_ keeps the last snapshot.
 */
#include "fq/workflow/aggregator/cluster_store.h"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "fq/base/format.h"

namespace fq::workflow::aggregator {

namespace {

class FixedTag final : public metrics::GaugeRuntime {
 public:
  explicit FixedTag(std::string tag) : tag_(std::move(tag)) {}
  std::string GetTag() const override { return tag_; }

 private:
  std::string tag_;
};

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again; "a##b##c" becomes "a,b,c" and "###" becomes ",#". from must not be empty, or the loop
// would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string RuleText(const std::shared_ptr<const model::ClusterRule>& r) {
  if (!r) return "<nil>";
  return Sprintf(
      "{TopLimit:%d SampleSize:%d LoadFrequency:%v EnableSendAllPatternsToDestinations:%v}",
      r->TopLimit, r->SampleSize, r->LoadFrequency, r->EnableSendAllPatternsToDestinations);
}

size_t PatternCount(const model::AggregatorClusterPayload& p) {
  size_t n = 0;
  for (const auto& b : p.BucketClusters)
    if (b) n += b->Clusters.size();
  return n;
}

}  // namespace

// Yields the low bit of one random byte, or nothing when getrandom delivers none; MergeSamples
// then prefers the list it merges into.
std::optional<bool> CryptoRandomPick() {
  unsigned char byte = 0;
  if (::getrandom(&byte, 1, 0) != 1) return std::nullopt;
  return (byte & 1) != 0;
}

Result<model::SourceDef> ToLogicalSource(const std::string& logical_group,
                                         const model::SourceDef& source, const std::string& host,
                                         const model::AgentMode& mode) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = logical_group.find('|', start);
    parts.push_back(logical_group.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // parts[4] is read below without a further check, so kLogicalGroupParts has to be at least 5.
  // Empty parts count: "a||b" has three.
  if (parts.size() != kLogicalGroupParts)
    return Errorf("invalid logical group name: %q. It doesn't have %d parts", logical_group,
                  kLogicalGroupParts);
  model::SourceDef out = source;
  out.EscapedLogicalSource = parts[4];
  out.LogicalSource = ReplaceAll(parts[4], "##", ",");
  out.Host = host;
  out.AgentMode = mode;
  return out;
}

AggregatorClusterProvider::AggregatorClusterProvider(const store::StoreView& rt, std::string workflow,
                                                     std::shared_ptr<model::EventManager> events,
                                                     std::string host, RandomPick random)
    : rt_(rt),
      logger_(rt.Logger()),
      workflow_(std::move(workflow)),
      events_(std::move(events)),
      host_(std::move(host)),
      random_(random ? std::move(random) : RandomPick(CryptoRandomPick)) {
  FixedTag tag(rt.GetTag());
  count_ = metrics::BuildGauge(tag, {workflow_, "cluster_count"}).Build();
  bytes_ = metrics::BuildGauge(tag, {workflow_, "cluster_byte"}).Build();
  sample_count_ = metrics::BuildGauge(tag, {workflow_, "cluster_sample_count"}).Build();
  sample_bytes_ = metrics::BuildGauge(tag, {workflow_, "cluster_sample_byte"}).Build();
}

Result<std::shared_ptr<AggregatorClusterProvider>> NewAggregatorClusterProvider(
    const store::StoreView& rt, const std::string& workflow,
    std::shared_ptr<model::EventManager> events, const std::string& host, RandomPick random) {
  auto p =
      std::make_shared<AggregatorClusterProvider>(rt, workflow, events, host, std::move(random));
  // Subscribing happens here and not in the constructor because the manager is handed a shared_ptr
  // to the finished provider. subscribed_ is set only on success, so Stop undoes only a
  // subscription that was made.
  if (events) {
    if (auto r = events->Subscribe(model::kAddClusterEvent, workflow, p); !r)
      return Errorf(
          "failed to create aggregator cluster provider for wf %s because event subscription for "
          "%s failed: %v",
          workflow, model::kAddClusterEvent, r.error());
    p->subscribed_ = true;
  }
  return p;
}

std::string AggregatorClusterProvider::Name() const {
  return Sprintf("%s-%s", "AggregatorClusterProvider", workflow_);
}

Result<void> AggregatorClusterProvider::Start(const Context&) {
  // running_ feeds Health and does not gate ProcessEvent, which merges events whether or not Start
  // was called.
  running_ = true;
  return Ok();
}

Result<void> AggregatorClusterProvider::Stop(const Context&) {
  running_ = false;
  if (subscribed_.exchange(false) && events_)
    events_->Unsubscribe(model::kAddClusterEvent, workflow_, *this);
  return Ok();
}

fq::Health AggregatorClusterProvider::Health() {
  {
    // The merged patterns are never held in the local store's lists: the gauges read 0.
    std::shared_lock lock(store::ClusterStoreLock());
    for (const auto& g : {count_, bytes_, sample_count_, sample_bytes_}) g->Set(0);
  }
  fq::Health h = LifecycleHealth("provider", running_.load());
  for (const auto& g : {count_, bytes_, sample_count_, sample_bytes_})
    h.Metrics[g->Label()] = Value(g->Get());
  return h;
}

void AggregatorClusterProvider::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kAddClusterEvent) {
    logger_.Error("Invalid event type %v. expected types.AddClusterEvent", event.Type);
    return;
  }
  // The payload may arrive by value or behind a shared_ptr, const or not. A null shared_ptr ends
  // in the same error as a foreign type.
  const model::AggregatorClusterPayload* payload =
      event.Payload.As<model::AggregatorClusterPayload>();
  if (!payload) {
    if (const auto* p = event.Payload.As<std::shared_ptr<const model::AggregatorClusterPayload>>())
      payload = p->get();
    else if (const auto* q = event.Payload.As<std::shared_ptr<model::AggregatorClusterPayload>>())
      payload = q->get();
  }
  if (!payload) {
    logger_.Error(
        "Invalid payload type for AddClusterEvent: %T. expected *types.AggregatorClusterPayload",
        event.Payload.TypeName());
    return;
  }
  AddAggClusters(*payload);
}

void AggregatorClusterProvider::AddAggClusters(const model::AggregatorClusterPayload& payload) {
  const std::string group = payload.Source ? payload.Source->GroupNameModeIndependent() : "";
  if (payload.BucketClusters.empty()) {
    logger_.Trace("No cluster for source %s and wf %s to aggregator agent", group, workflow_);
    return;
  }
  static const model::BucketAggregatorCluster kEmpty;
  std::unique_lock lock(store::ClusterStoreLock());
  auto it = clusters_.find(payload.LogicalGroupName);
  if (it != clusters_.end()) {
    auto& entry = *it->second;
    auto& stored = config_timestamps_[payload.LogicalGroupName];
    // Only a strictly newer timestamp changes the rule: with 10 stored, 10 or 9 keeps it and 12
    // replaces it. A newer payload without a rule moves the timestamp on but leaves the old rule.
    // The patterns below are merged in either case.
    if (stored < payload.ConfigTimestamp) {
      if (logger_.TraceOn())
        logger_.Trace(
            "Update cluster rule of logical source %s from group %s, config_tm: %v, new_rule: "
            "%+v, old_rule: %+v",
            payload.LogicalGroupName, group, payload.ConfigTimestamp, RuleText(payload.ClusterRule),
            RuleText(entry.Config));
      if (payload.ClusterRule) entry.Config = payload.ClusterRule;
      stored = payload.ConfigTimestamp;
    }
    // A request with more buckets than the entry grows the entry's bucket lists.
    for (size_t i = 0; i < payload.BucketClusters.size(); ++i) {
      const auto& b = payload.BucketClusters[i];
      entry.MergeFromHost(i, payload.Host, b ? *b : kEmpty);
    }
    return;
  }
  if (logger_.TraceOn())
    logger_.Trace(
        "Create cluster for logical source %s from group %s, config_tm: %v, "
        "cluster_rule: %+v",
        payload.LogicalGroupName, group, payload.ConfigTimestamp, RuleText(payload.ClusterRule));
  if (!payload.Source) {
    logger_.Error(
        "logical source def from original source def %s not generated with logical "
        "source group %s",
        group, payload.LogicalGroupName);
    return;
  }
  // Runs before the entry is built, so a payload with a malformed group name leaves both maps
  // untouched.
  auto logical =
      ToLogicalSource(payload.LogicalGroupName, *payload.Source, host_, rt_.GetAgentMode());
  if (!logical) {
    logger_.Error(
        "logical source def from original source def %s not generated with logical "
        "source group %s",
        group, payload.LogicalGroupName);
    return;
  }
  if (logger_.TraceOn()) {
    const size_t n = PatternCount(payload);
    if (n == 0) {
      logger_.Trace("[%s] Sending no clusters to aggregator, it came from %s", payload.RequestID,
                    payload.Host);
    } else {
      // The first pattern of the first bucket that has one.
      const model::AggregatorCluster* first = nullptr;
      for (const auto& b : payload.BucketClusters)
        if (b && !b->Clusters.empty() && b->Clusters.front()) {
          first = b->Clusters.front().get();
          break;
        }
      logger_.Trace(
          "[%s] Obtained %d cluster patterns to aggregator, first of them has pattern %s and "
          "friendly name %s. It came from %s",
          payload.RequestID, n, first ? first->Pattern : "", first ? first->FriendlyName : "",
          payload.Host);
    }
  }
  auto entry = std::make_shared<model::Clusters>();
  for (size_t i = 0; i < payload.BucketClusters.size(); ++i) {
    const auto& b = payload.BucketClusters[i];
    entry->MergeFromHost(i, payload.Host, b ? *b : kEmpty);
  }
  entry->SourceDef = std::move(*logical);
  // A payload without a rule gets a default one, which a later payload with a rule and a newer
  // timestamp can replace.
  entry->Config =
      payload.ClusterRule ? payload.ClusterRule : std::make_shared<const model::ClusterRule>();
  entry->LastLoadedTime = rt_.GetClock().Now();
  clusters_[payload.LogicalGroupName] = std::move(entry);
  config_timestamps_[payload.LogicalGroupName] = payload.ConfigTimestamp;
}

// Leaves into with at most sample_size samples, a negative size counting as 0. If both lists fit
// together they are joined; otherwise a coin toss picks the list for each draw, and each list is
// taken from its front. With 3 and 4 samples and a size of 5, five of the seven remain and the two
// dropped come from the tails.
void AggregatorClusterProvider::MergeSamples(model::AggregatorCluster& into,
                                             const model::AggregatorCluster& from,
                                             int64_t sample_size) {
  const size_t limit = static_cast<size_t>(std::max<int64_t>(sample_size, 0));
  if (into.Samples.size() + from.Samples.size() <= limit) {
    into.Samples.insert(into.Samples.end(), from.Samples.begin(), from.Samples.end());
    return;
  }
  const std::vector<std::shared_ptr<model::Log>>* lists[2] = {&into.Samples, &from.Samples};
  struct PickState {
    bool exhausted = false;
    size_t index = 0;
  } state[2];
  std::vector<std::shared_ptr<model::Log>> drawn;
  drawn.reserve(limit);
  while (drawn.size() < limit && !(state[0].exhausted && state[1].exhausted)) {
    int c = random_().value_or(false) ? 1 : 0;
    if (state[c].exhausted) {
      logger_.Trace("random sampling exhausted for proc %d and index: %d", c, state[c].index);
      c = 1 - c;
      logger_.Trace("random sampling will continue with proc %d and index: %d", c, state[c].index);
    }
    // The end of a list is noticed only on the turn after its last sample; that turn draws
    // nothing, and later picks of this list go to the other one.
    if (state[c].index >= lists[c]->size()) {
      state[c].exhausted = true;
      continue;
    }
    drawn.push_back((*lists[c])[state[c].index++]);
  }
  into.Samples = std::move(drawn);
}

// Reduces each bucket to its merged patterns, highest PeriodicCounter first. A host contributes
// from its slices in proportion to its share of the bucket's PeriodicCounter sum, and equal
// patterns are combined. The kept objects are those stored in the entry and are changed in place,
// so a caller who needs the original counts must copy them first. A bucket without host counts
// ends up empty.
void AggregatorClusterProvider::Rank(model::Clusters& entry) {
  const int64_t top = entry.Config ? std::max<int64_t>(entry.Config->TopLimit, 0) : 0;
  const int64_t sample_size = entry.Config ? entry.Config->SampleSize : 0;
  // Rounding up lets the allowances add up to more than top, so cap bounds the total. With top 2
  // and five hosts of equal counts, each may use ceil(0.4) = 1, and when their patterns differ,
  // cap 4 is reached before the fifth host.
  const size_t cap = static_cast<size_t>(2 * top);
  for (size_t j = 0; j < entry.AggregatorClusters.size(); ++j) {
    auto& bucket = entry.AggregatorClusters[j];
    if (!bucket) continue;
    const auto& received = bucket->Clusters;
    static const std::map<std::string, std::shared_ptr<model::AggProportionalClMergeByHost>>
        kNoHosts;
    const auto& hosts = j < entry.AggClMergeMetaMap.size() ? entry.AggClMergeMetaMap[j] : kNoHosts;
    uint64_t sum = 0;
    for (const auto& [host, meta] : hosts)
      if (meta) sum += meta->PeriodicCounter;
    std::vector<std::shared_ptr<model::AggregatorCluster>> merged;
    merged.reserve(received.size());
    std::unordered_map<std::string, size_t> at;
    for (const auto& [host, meta] : hosts) {
      if (!meta) continue;
      const double share =
          sum == 0 ? 0.0 : static_cast<double>(meta->PeriodicCounter) / static_cast<double>(sum);
      // With top 10 and host counts of 30 and 10, the shares 0.75 and 0.25 give allowances of 8
      // and 3.
      const auto allowance = static_cast<size_t>(std::ceil(static_cast<double>(top) * share));
      size_t used = 0;
      bool done = false;
      for (const auto& slice : meta->ClusterMetaPerProc) {
        if (!slice) continue;
        for (int64_t i = slice->Start; i < slice->End; ++i) {
          if (used >= allowance || merged.size() >= cap) {
            done = true;
            break;
          }
          // An index outside the received list ends this slice; the host's next slice is still
          // read.
          if (i < 0 || static_cast<size_t>(i) >= received.size()) break;
          const auto& visited = received[static_cast<size_t>(i)];
          // Counted before the checks below, so null entries and repeated patterns use up
          // allowance too.
          ++used;
          if (!visited) continue;
          if (auto found = at.find(visited->Pattern); found != at.end()) {
            auto& into = *merged[found->second];
            // Overlapping slices can reach the same object twice; adding it to itself would double
            // its count.
            if (&into == visited.get()) continue;
            into.PeriodicCounter += visited->PeriodicCounter;
            into.SentimentScore = std::min(into.SentimentScore, visited->SentimentScore);
            MergeSamples(into, *visited, sample_size);
          } else {
            at.emplace(visited->Pattern, merged.size());
            merged.push_back(visited);
          }
        }
        if (done) break;
      }
      if (merged.size() >= cap) break;
      logger_.Trace(
          "Reported cluster slice count for host %s is %d, %d clusters from them are used while "
          "merging",
          host, meta->ClusterMetaPerProc.size(), used);
    }
    // SnapshotCluster takes the top from the front and the bottom from the back, so it depends on
    // this descending order. Patterns with equal counts come in no fixed order.
    std::sort(merged.begin(), merged.end(),
              [](const auto& a, const auto& b) { return a->PeriodicCounter > b->PeriodicCounter; });
    bucket->Clusters = std::move(merged);
  }
}

// Without force, builds a snapshot of what was merged since the last one and starts afresh; with
// force, returns the previous snapshot again and leaves the merged data alone. The returned list
// shares its objects with prom_clusters_, so a change made through one shows in the other.
std::vector<std::shared_ptr<model::Clusters>> AggregatorClusterProvider::SnapshotCluster(
    bool force) {
  using List = std::vector<std::shared_ptr<model::AggregatorCluster>>;
  std::unique_lock lock(store::ClusterStoreLock());
  if (force) return prom_clusters_;
  std::vector<std::shared_ptr<model::Clusters>> out;
  for (auto& [group, e] : clusters_) {
    auto& entry = *e;
    const auto& rule = entry.Config ? *entry.Config : model::ClusterRule{};
    const int64_t sample_size = rule.SampleSize;
    std::vector<List> streaming(entry.AggregatorClusters.size());
    if (rule.EnableSendAllPatternsToDestinations) {
      for (size_t j = 0; j < entry.AggregatorClusters.size(); ++j) {
        if (!entry.AggregatorClusters[j]) continue;
        std::unordered_map<std::string, size_t> at;
        for (const auto& c : entry.AggregatorClusters[j]->Clusters) {
          if (!c) continue;
          if (auto found = at.find(c->Pattern); found != at.end()) {
            auto& copy = *streaming[j][found->second];
            copy.PeriodicCounter += c->PeriodicCounter;
            copy.SentimentScore = std::min(copy.SentimentScore, c->SentimentScore);
            // Samples are added whole or not at all, unlike in MergeSamples: with a size of 5, 3
            // and 2 give 5, while 3 and 3 stay at the first 3.
            if (static_cast<int64_t>(copy.Samples.size() + c->Samples.size()) <= sample_size)
              copy.Samples.insert(copy.Samples.end(), c->Samples.begin(), c->Samples.end());
          } else {
            at.emplace(c->Pattern, streaming[j].size());
            // A copy, because the additions above must not reach the stored pattern, which Rank is
            // about to add up itself; sharing it would count duplicates twice.
            streaming[j].push_back(std::make_shared<model::AggregatorCluster>(*c));
          }
        }
      }
    }
    Rank(entry);
    auto snap = std::make_shared<model::Clusters>();
    const auto top = static_cast<size_t>(std::max<int64_t>(rule.TopLimit, 0));
    for (size_t j = 0; j < entry.AggregatorClusters.size(); ++j) {
      static const List kNone;
      const List& ranked =
          entry.AggregatorClusters[j] ? entry.AggregatorClusters[j]->Clusters : kNone;
      const size_t n = ranked.size();
      const size_t k = std::min(n, top);
      List picked(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(k));
      // Bottom patterns are taken from the end, at most top of them, without repeating a picked
      // one. For n = 7 and top = 4, k is 4 and stop is max(3, 2) = 3, so indexes 6, 5 and 4
      // follow; for n = 3, stop is 2 and nothing is added.
      const int64_t stop = std::max<int64_t>(
          static_cast<int64_t>(k) - 1, static_cast<int64_t>(n) - static_cast<int64_t>(top) - 1);
      for (int64_t i = static_cast<int64_t>(n) - 1; i > stop; --i)
        picked.push_back(ranked[static_cast<size_t>(i)]);
      logger_.Trace(
          "Bucket [%d/%d]. Picked %d top clusters and %d bottom clusters, total clusters to be "
          "reported: %d. logical source: %s",
          j, entry.AggregatorClusters.size(), k, picked.size() - k, picked.size(), group);
      auto b = std::make_shared<model::BucketAggregatorCluster>();
      // Copies picked, so this has to come before picked is moved from below. With no streaming
      // patterns for the bucket, it falls back to the top and bottom selection.
      b->StreamingDestinationClusters = streaming[j].empty() ? picked : streaming[j];
      b->Clusters = std::move(picked);
      snap->AggregatorClusters.push_back(std::move(b));
    }
    snap->SourceDef = entry.SourceDef;
    snap->Config = entry.Config;
    snap->LogicalSourceGroup = group;
    out.push_back(std::move(snap));
  }
  prom_clusters_ = out;
  // The timestamps go together with the entries, so the next payload of a group builds a new entry
  // and takes its rule from that payload, whatever its timestamp.
  clusters_.clear();
  config_timestamps_.clear();
  return out;
}

}  // namespace fq::workflow::aggregator
