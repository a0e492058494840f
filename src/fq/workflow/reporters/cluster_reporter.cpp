/*
 * Collects periodic pattern counts and sample lines from a cluster provider and sends them on at a
 * fixed interval. A background loop calls Report, which branches on the agent mode: a processor
 * packs destination clusters into one request per source for a retrying queue, while other modes
 * build observation groups for a destination pusher and a backend pusher. Backend groups go out at
 * once or pile up in not_reported_ until the preferred frequency has passed. Report and
 * DebugCounts serialise on mu_, and the helpers that touch not_reported_ and rng_ run with that
 * lock already held. Start must precede the loop's work, and Stop joins the loop before tearing
 * the rest down.
 */
#include <algorithm>
#include <atomic>
#include <numeric>

#include "aggregator.pb.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/number_text.h"
#include "fq/base/periodic.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/proto_convert.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/start_task.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/rules/send_queue.h"

namespace fq::workflow::reporters {
namespace {

// The queue is built with this retry time, and kExpiry is added to the clock when a request is
// queued, so one added at 12:00:00 carries the deadline 12:00:10.
constexpr Duration kRetryTime = std::chrono::seconds(10);
constexpr Duration kExpiry = std::chrono::seconds(10);

// The counters are plain integers wrapped in atomic_ref, so code that touches them concurrently
// must do so atomically as well. Relaxed order makes the read itself atomic but orders nothing
// else, such as the samples beside the counter.
uint64_t Load(uint64_t& counter) {
  return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
}
void Zero(uint64_t& counter) { std::atomic_ref<uint64_t>(counter).store(0); }

int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using Request = ::aggregator::AddClusterPatternsRequest;

}  // namespace

// The name_ initialiser reads the member wf_name_ because the parameter has been moved from by
// then. Members initialise in declaration order, so the class must keep rt_ and wf_name_ ahead of
// the members built from them.
ClusterReporter::ClusterReporter(RuntimePtr rt, std::string wf_name,
                                 std::shared_ptr<ptypes::output::ClusterProvider> provider,
                                 std::shared_ptr<model::Pusher> pusher,
                                 int64_t samples_per_cluster, bool include_pattern_info)
    : rt_(std::move(rt)),
      wf_name_(std::move(wf_name)),
      name_(Sprintf("ClusterReporter-%s", wf_name_)),
      provider_(std::move(provider)),
      pusher_(std::move(pusher)),
      attrs_(rt_->GetAttributeProvider()),
      health_(rt_->GetHealthManager()),
      samples_per_cluster_(samples_per_cluster),
      include_pattern_info_(include_pattern_info),
      mode_(rt_->GetAgentMode()),
      interval_(std::chrono::seconds(10)),
      last_reported_to_fq_(rt_->GetClock().Now()),
      rng_(std::random_device{}()) {
  const metrics::FixedTagGauges tags(rt_->GetTag());
  clusters_count_ = metrics::BuildGauge(tags, {wf_name_, "cluster_count"}).Build();
  if (mode_ == "processor") {
    // The interval starts at 10 seconds, drops to 5 for a processor, and becomes 2 in a running
    // config test whatever the mode, because that check comes last.
    interval_ = std::chrono::seconds(5);
    // The runtime outlives the reporter, and so its queue.
    std::shared_ptr<runtime::Logger> logger(std::shared_ptr<void>(), &rt_->Logger());
    // The logger pointer has an empty owner, so releasing it deletes nothing. The send callback
    // captures this, so the queue must not call it after the reporter is destroyed. Only processor
    // mode creates a queue; elsewhere queue_ stays null and is checked before use.
    queue_ = rules::NewRetrySendQueue(
        name_, health_, logger, rt_->GetClock(), kRetryTime,
        rules::EraseSend<Request>([this](std::vector<rules::Queued<Request>> batch) {
          rules::SendOutcome<Request> out;
          for (size_t i = 0; i < batch.size(); ++i) {
            const Request& req = *batch[i].Data;
            auto client = rt_->GetAggregatorClient();
            // A null client is turned into an error result, so it takes the same path as a failed
            // call.
            Result<rpc::v1::AddClusterPatternsResponse> r =
                client ? client->AddClusterPatterns(Background(), req)
                       : Result<rpc::v1::AddClusterPatternsResponse>(
                             std::unexpected(Error("no aggregator client")));
            if (!r) {
              rt_->Logger().Error(
                  "Failed to send source clusters to aggregator. ignoring this error. srcdef: %v, "
                  "wf: %s, err: %v",
                  req.source().DebugString(), wf_name_, r.error());
              // Sending stops at the first failure, and that request plus those after it are
              // handed back. With five requests and a failure at index 2, requests 0 and 1 count
              // as delivered and 2, 3 and 4 are returned.
              out.Undelivered.assign(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
              out.Err = r.error();
              return out;
            }
            if (rt_->Logger().TraceOn()) {
              rt_->Logger().Trace("Sent per source clusters: %+v", req.bucket_clusters_size());
            }
          }
          return out;
        }));
  }
  if (rt_->GetRunningConfigTest()) interval_ = std::chrono::seconds(2);
}

// Covers a reporter dropped without Stop. The loop task holds a raw this, so it has to be
// cancelled and joined before the members it uses are destroyed.
ClusterReporter::~ClusterReporter() {
  if (stop_) stop_();
  if (loop_.joinable()) loop_.Join();
}

// state_ goes from 0 (new) to 1 (started) to 2 (stopped). Only the call that moves it from 0 to 1
// does the work; a repeated Start, or one after Stop, returns Ok without effect.
Result<void> ClusterReporter::Start(const Context& run_ctx) {
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return Ok();
  // The published callback and the health registration get weak pointers so that neither keeps the
  // reporter alive. Once it is gone, the callback yields an empty map.
  std::weak_ptr<ClusterReporter> weak = weak_from_this();
  metrics::exp::Publish(Sprintf("%s_clusters", wf_name_), [weak] {
    if (auto self = weak.lock()) return self->DebugCounts();
    return Value(ValueMap{});
  });
  if (health_) health_->Register(name_, ptypes::ReporterOf(std::weak_ptr<Component>(weak)));
  {
    std::lock_guard lock(mu_);
    // Restarts the frequency window here, so time between construction and Start does not count
    // towards the first delayed backend push.
    last_reported_to_fq_ = rt_->GetClock().Now();
  }
  // The queue starts before the loop, so the first Report adds to a queue that is already started.
  if (queue_) {
    if (auto r = queue_->Start(run_ctx); !r) return r;
  }
  auto ticker = rt_->GetClock().NewTicker(interval_);
  if (!ticker) return std::unexpected(ticker.error());
  // The loop's context derives from Background, not from run_ctx, so cancelling run_ctx does not
  // end the loop by itself; stop_ does. run_ctx is passed to the queue alone.
  auto [ctx, cancel] = WithCancel(Background());
  stop_ = cancel;
  // The lambda owns the ticker through a shared_ptr, which keeps it alive for as long as the task
  // may use it.
  loop_ = runtime::StartTask(rt_->Logger(), name_,
                             [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
                               RunEvery(ctx, *t, [this] { Report(); });
                             });
  rt_->Logger().Info("Started cluster reporter.");
  return Ok();
}

Result<void> ClusterReporter::Stop(const Context& deadline) {
  int expected = 1;
  if (!state_.compare_exchange_strong(expected, 2)) {
    // The failed exchange overwrote expected with the current state, so it is set again. If the
    // state was still 0, this moves it to 2 and a later Start does nothing; if it was already 2,
    // nothing changes.
    expected = 0;
    state_.compare_exchange_strong(expected, 2);
    return Ok();
  }
  // The order matters. Joining first means no loop round overlaps the final Report, which a config
  // test uses to flush the unfinished interval. The queue stops after that, so requests from the
  // final Report can still be added.
  stop_();
  loop_.Join();
  if (rt_->GetRunningConfigTest()) Report();
  if (queue_) (void)queue_->Stop(deadline);
  metrics::exp::UnPublish(Sprintf("%s_clusters", wf_name_));
  if (health_) health_->Deregister(name_);
  return Ok();
}

// Reads the atomic last_reported_at_ and does not take mu_, so a health check need not wait for a
// Report that is busy pushing.
fq::Health ClusterReporter::Health() {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  if (clusters_count_) h.Metrics.Set(clusters_count_->Label(), Value(clusters_count_->Get()));
  h.Metrics.Set("component", Value("reporter"));
  h.Metrics.Set("last_reported", Value::Int64(last_reported_at_.load()));
  return h;
}

// Appends two groups for one cluster, the pattern group first and then the sample group.
// SavePatternDetails relies on that order. The sample group is added even when it has no
// observations.
void ClusterReporter::AddGroups(const model::Clusters& src, Groups& out,
                                const std::string& pattern, const std::string& friendly,
                                const std::vector<std::shared_ptr<model::Log>>& lines,
                                uint64_t counter, size_t bucket, double sentiment) {
  const WallTime now = rt_->GetClock().Now();
  int64_t ts = Nanos(now);
  const auto& late = src.SourceDef.LateArrivalHandling;
  // Config is part of the condition because LoadFrequency is read from it below.
  if (late && late->Patterns && late->Patterns->ReportWithOriginalTimestamp.value_or(false) &&
      src.Config) {
    // Older buckets are dated further back. With a LoadFrequency of 60 seconds, bucket 2 gets 2 *
    // 60 + 1 = 121 seconds before now, and bucket 0 keeps the present time. This affects the
    // pattern observation; samples keep the timestamps of their own lines.
    Duration back = src.Config->LoadFrequency * static_cast<int64_t>(bucket);
    if (bucket != 0) back += std::chrono::seconds(1);
    ts = Nanos(now - back);
  }
  model::TagsData custom;
  if (attrs_) custom = attrs_->GetCustomTags(src.SourceDef.GroupName());
  if (rt_->Logger().TraceOn()) {
    rt_->Logger().Trace("Custom tags for group name %s is %+v whilst clustering",
                        src.SourceDef.GroupName(), custom.Tags);
  }
  // Builds a fresh attributes object per call, so the two groups do not share one. The type
  // strings passed in are the ones SavePatternDetails compares against.
  auto attrs = [&](std::string_view suffix, std::string_view type) {
    auto a = std::make_shared<model::ObservationAttributes>();
    a->Source = src.SourceDef.ClusterFullSourceName();
    a->Name = Sprintf("%s.%s", friendly, suffix);
    a->SourceType = src.SourceDef.Type;
    a->SourceName = src.SourceDef.ShortGroupName();
    a->LogType = std::string(type);
    a->LogPattern = pattern;
    a->CustomTags = custom.Tags;
    a->TagsMetadata = custom.Metadata;
    return a;
  };
  const std::string count = std::to_string(counter);
  const std::string score = Sprintf("%.2f", sentiment);
  std::optional<std::pair<std::string, std::string>> level;
  // The level of the first line stands for the whole cluster and is tagged on the pattern and on
  // every sample. If the key is named but absent from Fields, the tag is still written with an
  // empty value.
  if (!lines.empty() && lines.front() && !lines.front()->LogLevelKey.empty()) {
    const auto& first = *lines.front();
    std::string v;
    if (first.Fields) {
      if (auto it = first.Fields->find(first.LogLevelKey); it != first.Fields->end()) v = it->second;
    }
    level.emplace(first.LogLevelKey, std::move(v));
  }

  auto pg = std::make_shared<model::ObservationGroup>();
  pg->Attributes = attrs("count", "cluster_pattern");
  auto po = std::make_shared<model::Observation>();
  po->StringValue = pattern;
  po->Timestamp = ts;
  po->Tags = {{"pattern_count", count}, {"sentiment_score", score}};
  if (level) po->Tags[level->first] = level->second;
  pg->Observations.push_back(std::move(po));

  auto sg = std::make_shared<model::ObservationGroup>();
  sg->Attributes = attrs("sample", "cluster_sample");
  sg->Observations.reserve(lines.size());
  for (const auto& l : lines) {
    if (!l) continue;
    auto o = std::make_shared<model::Observation>();
    o->StringValue = std::string(l->RawData.begin(), l->RawData.end());
    o->Timestamp = l->Timestamp;
    if (include_pattern_info_) {
      o->Tags = {{"pattern", pattern}, {"pattern_count", count}, {"sentiment_score", score}};
    }
    // Must follow the assignment above, which replaces the whole tag map and would drop the level.
    if (level) o->Tags[level->first] = level->second;
    sg->Observations.push_back(std::move(o));
  }
  out.push_back(std::move(pg));
  out.push_back(std::move(sg));
}

// Runs one reporting round with mu_ held from start to end, pushes included, so DebugCounts waits
// until it finishes. The helpers called from here must not lock mu_ themselves.
void ClusterReporter::Report() {
  std::lock_guard lock(mu_);
  auto& log = rt_->Logger();
  const bool processor = mode_ == "processor";
  const bool aggregator = mode_ == "aggregator";
  Groups backend, dest;
  std::vector<uint64_t*> to_reset;
  uint64_t sum = 0;
  // Held to the end: the counters reset last live in these clusters, which the store may
  // already have let go of (a source unregistered meanwhile).
  const std::vector<std::shared_ptr<model::Clusters>> snapshot = provider_->Clusters();
  for (const auto& sp : snapshot) {
    if (!sp) continue;
    const model::Clusters& src = *sp;
    if (aggregator) {
      for (size_t i = 0; i < src.AggregatorClusters.size(); ++i) {
        const auto& b = src.AggregatorClusters[i];
        if (!b) continue;
        for (const auto& c : b->Clusters) {
          if (!c) continue;
          if (uint64_t n = Load(c->PeriodicCounter); n != 0) {
            AddGroups(src, backend, c->Pattern, c->FriendlyName, c->Samples, n, i,
                      c->SentimentScore);
          }
        }
        for (const auto& c : b->StreamingDestinationClusters) {
          if (!c) continue;
          if (uint64_t n = Load(c->PeriodicCounter); n != 0) {
            AddGroups(src, dest, c->Pattern, c->FriendlyName, c->Samples, n, i,
                      c->SentimentScore);
            Zero(c->PeriodicCounter);
          }
        }
        sum += b->StreamingDestinationClusters.size();
      }
      continue;
    }
    // Holds the lines that the backend pass drained for this source, keyed by pattern. The
    // destination pass reuses them for the same pattern, so both outputs carry the same samples.
    // It stays empty for a processor, which skips the backend pass.
    std::map<std::string, std::vector<std::shared_ptr<model::Log>>> remembered;
    if (!processor) {
      for (size_t bi = 0; bi < src.Clusters.size(); ++bi) {
        for (const auto& c : src.Clusters[bi]) {
          if (!c || !c->Data) continue;
          const uint64_t n = Load(c->PeriodicCounter);
          // Skipping here, before ReadAndReset, leaves the samples of an idle cluster in place for
          // a round in which its count is not zero.
          if (n == 0) continue;
          // The counter is noted now and zeroed at the end of the round. Zeroing it here would
          // make the destination pass see 0 if the same cluster is also in that list.
          to_reset.push_back(&c->PeriodicCounter);
          auto lines = c->Samples ? c->Samples->ReadAndReset()
                                  : std::vector<std::shared_ptr<model::Log>>{};
          if (!lines.empty()) remembered[c->Data->Pattern] = lines;
          AddGroups(src, backend, c->Data->Pattern, c->Data->FriendlyName, lines, n, bi,
                    c->SentimentScore);
        }
      }
    }
    Request req;
    uint64_t total = 0;
    for (size_t bi = 0; bi < src.StreamingDestinationClusters.size(); ++bi) {
      const auto& bucket = src.StreamingDestinationClusters[bi];
      // Counts the whole bucket before the filters below, so clusters with no new lines this round
      // still show in the gauge.
      sum += bucket.size();
      ::aggregator::BucketLogPatterns* pb = processor ? req.add_bucket_clusters() : nullptr;
      // A bucket entry is added even if none of its clusters qualify, so the request keeps one
      // entry per bucket and the index matches its position.
      if (pb) pb->set_bucket_index(static_cast<int32_t>(bi));
      for (const auto& c : bucket) {
        if (!c || !c->Data) continue;
        const uint64_t n = Load(c->PeriodicCounter);
        if (n == 0) continue;
        to_reset.push_back(&c->PeriodicCounter);
        std::vector<std::shared_ptr<model::Log>> lines;
        if (auto it = remembered.find(c->Data->Pattern); it != remembered.end()) {
          lines = it->second;
        } else if (c->Samples) {
          lines = c->Samples->ReadAndReset();
        }
        if (pb) {
          auto* lp = pb->add_clusters();
          lp->set_pattern(c->Data->Pattern);
          for (const auto& l : lines) {
            if (!l) continue;
            auto* s = lp->add_samples();
            s->set_raw_data(std::string(l->RawData.begin(), l->RawData.end()));
            s->set_timestamp(l->Timestamp);
          }
          lp->set_periodic_counter(n);
          lp->set_id(c->Data->ID);
          lp->set_count(static_cast<int32_t>(c->Data->Count));
          lp->set_sentiment_score(c->SentimentScore);
          lp->set_friendly_name(c->Data->FriendlyName);
          total += n;
        } else {
          AddGroups(src, dest, c->Data->Pattern, c->Data->FriendlyName, lines, n, bi,
                    c->SentimentScore);
        }
      }
      if (pb) pb->set_total_periodic_counter(total);
    }
    // A request is queued for each source in every round, even when its buckets are all empty. The
    // id is created first so that the trace line and the request share it.
    if (processor && queue_) {
      const std::string id = UUID();
      if (log.TraceOn()) {
        const ::aggregator::LogPatterns* first = nullptr;
        for (const auto& b : req.bucket_clusters()) {
          if (b.clusters_size() > 0) {
            first = &b.clusters(0);
            break;
          }
        }
        if (first) {
          log.Trace(
              "[%s] Sending %d cluster buckets to aggregator, first filled of them has pattern %s "
              "and friendly name %s",
              id, req.bucket_clusters_size(), first->pattern(), first->friendly_name());
        } else {
          log.Trace("[%s] Sending no clusters to aggregator", id);
        }
      }
      req.set_host(rt_->Host());
      req.set_workflow(wf_name_);
      *req.mutable_source() = model::ToProto(src.SourceDef);
      req.set_request_id(id);
      if (src.Config) {
        auto* rule = req.mutable_cluster_rule();
        rule->set_top_limit(static_cast<int32_t>(src.Config->TopLimit));
        rule->set_sample_size(static_cast<int32_t>(src.Config->SampleSize));
        rule->set_load_frequency(src.Config->LoadFrequency.count());
        rule->set_send_all_patterns(src.Config->EnableSendAllPatternsToDestinations);
      }
      req.set_configtimestamp(rt_->GetConfigLastUpdated());
      // The request is moved into a const shared object, so req must not be read after this.
      queue_->Add({std::make_shared<const Request>(std::move(req)),
                   rt_->GetClock().Now() + kExpiry});
    }
  }
  if (clusters_count_) clusters_count_->Set(static_cast<double>(sum));
  const WallTime now = rt_->GetClock().Now();
  // Stored in milliseconds on every round, including those with nothing to push; Health returns it
  // as last_reported.
  last_reported_at_.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());

  const Duration freq = rt_->GetDataPreferences().ClusterReportFrequency;
  const bool onboarding = rt_->GetOnboardingState();
  if ((!backend.empty() || !dest.empty()) && log.TraceOn()) {
    log.Trace(
        "Reporting cluster observations for Fern Quill backend with length: %d and for streamer "
        "destination with length: %d ",
        backend.size(), dest.size());
  }
  // Either list goes out on its own: a cycle whose other list is empty still reports it.
  if (!dest.empty() && pusher_) {
    model::Observations batch;
    batch.Groups = std::move(dest);
    if (auto r = pusher_->BatchPush(batch); !r) {
      log.Error("failed to push cluster observations, err: %v", r.error());
    }
  }
  if (!backend.empty()) {
    // A zero frequency means no throttling, and onboarding bypasses it too. Otherwise this round
    // is merged into not_reported_, and the check below decides whether it is due.
    if (freq == Duration::zero() || onboarding) {
      PushBackend(backend);
    } else {
      SavePatternDetails(backend);
    }
  }
  if (freq != Duration::zero() && !onboarding) {
    const Duration since = std::chrono::duration_cast<Duration>(now - last_reported_to_fq_);
    // With a frequency of 60 seconds and a 10 second interval, rounds are saved until 60 seconds
    // have passed since the last push, then go out together. The check runs even if this round
    // added nothing, so earlier saved patterns still leave on time.
    if (since < freq) {
      if (log.TraceOn()) {
        log.Trace(
            "Clusters will not be reported to FQ backend in this round because they were "
            "reported %v seconds ago and the preferred frequency is %v seconds",
            std::chrono::duration<double>(since).count(),
            std::chrono::duration<double>(freq).count());
      }
    } else {
      PushBackend(PickPatternSamples());
      last_reported_to_fq_ = now;
      // Clearing starts a new accumulation window. It also discards the sample lists that
      // PickPatternSamples trimmed in place.
      not_reported_.clear();
    }
  }
  // Runs after both passes and the pushes, whatever the push results were; those are only logged.
  for (uint64_t* c : to_reset) Zero(*c);
}

// Copies the list of shared pointers, not the observations behind them. Without an FQ pusher the
// groups are dropped silently, and a failed push is logged but not reported to the caller.
void ClusterReporter::PushBackend(const Groups& groups) {
  auto fq = rt_->FQPusher();
  if (!fq) return;
  model::Observations batch;
  batch.Groups = groups;
  if (auto r = fq->BatchPush(batch); !r) {
    rt_->Logger().Error("failed to push cluster observations to FQ pusher, err: %v", r.error());
  }
}

// Merges a round into not_reported_ by source and pattern. The bucket is not part of the key, so
// the same pattern from two buckets of one source also merges. Called from Report with mu_ held.
void ClusterReporter::SavePatternDetails(const Groups& backend) {
  auto& log = rt_->Logger();
  for (const auto& g : backend) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    if (a.LogType == "cluster_pattern") {
      auto& entry = not_reported_[a.Source][a.LogPattern];
      if (entry.pattern && !entry.pattern->Observations.empty() && !g->Observations.empty()) {
        auto& kept = *entry.pattern->Observations.front();
        const auto& fresh = *g->Observations.front();
        // The stored observation is changed in place: it takes the newest timestamp and the summed
        // count, while its sentiment and level tags stay as first saved.
        kept.Timestamp = fresh.Timestamp;
        auto parse = [&](const std::string& text, std::string_view which) -> int64_t {
          const auto v = number::ParseInt(text);
          if (!v) {
            log.Error("Failed to convert %s count, pattern %s, count value %s, err: %v", which,
                      a.LogPattern, text, v.Err("ParseInt", text));
            // An unreadable count is logged and adds 0, so the other side of the sum survives.
            return 0;
          }
          return *v;
        };
        const auto cur = kept.Tags.find("pattern_count");
        const auto add = fresh.Tags.find("pattern_count");
        const int64_t sum =
            parse(cur == kept.Tags.end() ? "" : cur->second, "current") +
            parse(add == fresh.Tags.end() ? "" : add->second, "new");
        // Tags are text, so the counts are parsed, added and written back: a kept "12" and a new
        // "5" become "17".
        kept.Tags["pattern_count"] = std::to_string(sum);
      } else {
        // Starts a new entry with no samples. This would wipe samples already stored there, which
        // is why a cluster's pattern group must come before its sample group.
        entry = PatternDetails{g, nullptr};
      }
    } else if (a.LogType == "cluster_sample") {
      auto& entry = not_reported_[a.Source][a.LogPattern];
      if (entry.samples) {
        // Extends the group saved earlier. The limit is applied later, by PickPatternSamples, so
        // the list may grow beyond it between pushes.
        entry.samples->Observations.insert(entry.samples->Observations.end(),
                                           g->Observations.begin(), g->Observations.end());
      } else {
        entry.samples = g;
      }
    }
  }
}

// Flattens not_reported_ into a push list and cuts each sample list to samples_per_cluster_. It
// changes the stored groups, so Report clears the map right afterwards.
ClusterReporter::Groups ClusterReporter::PickPatternSamples() {
  Groups out;
  for (auto& [source, patterns] : not_reported_) {
    for (auto& [pattern, d] : patterns) {
      if (d.pattern) out.push_back(d.pattern);
      if (!d.samples) continue;
      auto& obs = d.samples->Observations;
      // A negative limit keeps all samples. The sign test comes first because the cast would turn
      // a negative number into a huge one.
      if (samples_per_cluster_ >= 0 && obs.size() > static_cast<size_t>(samples_per_cluster_)) {
        std::vector<size_t> idx(obs.size());
        std::iota(idx.begin(), idx.end(), 0);
        // Shuffling the indices and taking the first few picks samples without repeats. With 10
        // samples and a limit of 3, a shuffle starting 7, 2, 9 keeps those three, in that order
        // rather than by time.
        std::shuffle(idx.begin(), idx.end(), rng_);
        std::vector<std::shared_ptr<model::Observation>> kept;
        kept.reserve(static_cast<size_t>(samples_per_cluster_));
        for (size_t i = 0; i < static_cast<size_t>(samples_per_cluster_); ++i) {
          kept.push_back(obs[idx[i]]);
        }
        obs = std::move(kept);
      }
      out.push_back(d.samples);
    }
  }
  return out;
}

// Backs the value published in Start. Locking mu_ keeps it from overlapping a Report that is
// draining the same provider's clusters.
Value ClusterReporter::DebugCounts() {
  std::lock_guard lock(mu_);
  ValueMap m;
  uint64_t sum = 0;
  for (const auto& sp : provider_->ExpvarClusters()) {
    if (!sp) continue;
    if (mode_ == "aggregator") {
      for (size_t i = 0; i < sp->AggregatorClusters.size(); ++i) {
        if (!sp->AggregatorClusters[i]) continue;
        for (const auto& c : sp->AggregatorClusters[i]->Clusters) {
          if (!c) continue;
          // The bucket index is part of the key, so the same friendly name in two buckets of a
          // source gets two entries.
          m.Set(Sprintf("cluster.%d.%s.samples_count", i, c->FriendlyName),
                Value::Uint32(static_cast<uint32_t>(c->Samples.size())));
        }
      }
      sum += sp->AggregatorClusters.size();
      continue;
    }
    for (const auto& bucket : sp->Clusters) {
      for (const auto& c : bucket) {
        if (!c || !c->Data) continue;
        // Uses Stats rather than ReadAndReset, so looking at the counts does not take samples away
        // from the next Report.
        const uint32_t n = c->Samples ? c->Samples->Stats().LogSize : 0;
        m.Set(Sprintf("cluster.%s.samples_count", c->Data->FriendlyName), Value::Uint32(n));
      }
      sum += bucket.size();
    }
  }
  if (clusters_count_) {
    m.Set(clusters_count_->Label(), Value::Uint32(static_cast<uint32_t>(sum)));
  }
  return Value(std::move(m));
}

std::shared_ptr<ClusterReporter> NewClusterReporter(
    RuntimePtr rt, std::string_view wf_name,
    std::shared_ptr<ptypes::output::ClusterProvider> provider,
    std::shared_ptr<model::Pusher> pusher, int64_t samples_per_cluster,
    bool include_pattern_info) {
  // The reporter has to be owned by a shared_ptr, because Start calls weak_from_this; without one,
  // the published callback would find nothing to lock and return an empty map.
  return std::make_shared<ClusterReporter>(std::move(rt), std::string(wf_name),
                                           std::move(provider), std::move(pusher),
                                           samples_per_cluster, include_pattern_info);
}

}  // namespace fq::workflow::reporters
