/*
 * Turns single metric values into statistics per group: Add finds or makes a group's bundle and
 * records the value in its histogram, and FlushMetrics reads the bundles' collectors and makes
 * metric items for the flusher. Between Start and Stop one task drives flushing and eviction by
 * two tickers. The group map is guarded by mu_, while a count of groups gone lets threads reuse
 * earlier look-ups without that lock. When the aggregator is in use, processor mode also sends
 * items and values out through a bundle sender, and aggregator mode takes bundles and stats in as
 * events.
 */
#include "fq/graph/processors/reporters/metric_reporter.h"

#include <algorithm>
#include <array>
#include <optional>

#include "aggregator_v2.pb.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/periodic.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/graph/aggregator/bundle_sender.h"
#include "fq/item/default_item.h"
#include "fq/model/records.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::processors::reporters {
namespace {

// Compared with plain ASCII ranges, so the locale has no say and each byte of a multi-byte UTF-8
// character counts as not visible.
bool IsVisibleNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The item's own view as a default item, for its source map and user attributes.
item::DefaultItem* AsDefaultItem(item::Item& item) {
  // The pointer form of the cast gives null for an item of another class instead of throwing;
  // callers test for that.
  return dynamic_cast<item::DefaultItem*>(&item);
}

// Attributes for which AsText yields nothing are left out rather than converted, so the result may
// hold fewer keys than the input.
TextMap TextAttributes(const ValueMap& attrs) {
  TextMap out;
  for (const auto& [k, v] : attrs) {
    if (auto text = v.AsText()) out.Set(k, std::string(*text));
  }
  return out;
}

// The plain integer form in which the last report time and the eviction bound are kept and
// compared.
int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The groups a thread found last, over every reporter: every value of a line looks its group up,
// and a source's lines come one after another. Each entry names its reporter and how many groups
// that reporter had lost when it was found; the bundle is held weakly.
struct RecentGroup {
  // Compared with the reporter's id_, so entries left by another reporter on the same thread do
  // not match.
  uint64_t reporter = 0;
  // Once groups_gone_ has moved past this number the entry is stale, even if the group that went
  // was a different one.
  uint64_t gone = 0;
  std::string group;
  // Cast back to a MetricBundle in RecentBundle. A strong pointer here would keep an erased group
  // alive on a thread that takes no more values.
  std::weak_ptr<void> bundle;
};
// A look-up may scan the whole array for a single value, so a larger number makes each miss
// dearer.
constexpr size_t kRecentGroups = 4;
// One array per thread, hence read and written without a lock.
thread_local std::array<RecentGroup, kRecentGroups> recent_groups;
// The slot the next new group takes, going round 0, 1, 2, 3, 0, so the slot filled longest ago is
// overwritten first.
thread_local size_t next_recent_group = 0;

}  // namespace

// Receives the aggregator's events for the reporter while the reporter exists.
class Reporter::Subscriber final : public model::Subscriber {
 public:
  // Holds the reporter weakly, because the reporter itself owns the subscriber through
  // subscriber_; a strong pointer would form a cycle and neither would be freed.
  explicit Subscriber(std::weak_ptr<Reporter> reporter, std::string name)
      : reporter_(std::move(reporter)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override {
    // The locked pointer keeps the reporter alive until the event is handled; once the reporter is
    // gone, events are ignored.
    if (auto r = reporter_.lock()) r->ProcessEvent(event);
  }

 private:
  std::weak_ptr<Reporter> reporter_;
  std::string name_;
};

// Each option is a function that NewReporter applies to one settings object in the order given, so
// a later option for the same setting wins.
ReporterOption WithHistogramEvictionInterval(Duration interval) {
  return [interval](ReporterSettings& s) { s.histogram_eviction_interval = interval; };
}
// Makes ExchangesWithAggregator false in every mode, so neither a bundle sender nor a subscription
// is set up.
ReporterOption WithAggregatorDisabled() {
  return [](ReporterSettings& s) { s.aggregator_disabled = true; };
}
// Replaces the clock for the time stamped on flushed items only; use times and eviction do not ask
// it. It is called for each named stat, so items of one flush can carry different times.
ReporterOption WithMetricTimeFn(std::function<WallTime()> fn) {
  return [fn = std::move(fn)](ReporterSettings& s) { s.metric_time_fn = fn; };
}
// Selects the wording of logs and errors and the component shown by Health; how values are grouped
// and counted does not depend on it.
ReporterOption WithRatioMember() {
  return [](ReporterSettings& s) { s.ratio_member = true; };
}

// Asked at a flush when a flusher is set and tracing is off. An answer of false means that no
// items are made, though the collectors are still read.
ReporterOption WithFlushReceived(std::function<bool()> received) {
  return [received = std::move(received)](ReporterSettings& s) { s.flush_received = received; };
}

// A run of other characters becomes one underscore, but a real underscore is kept on its own: "cpu
// %/load" with "avg" gives "cpu_load.avg", and "a _b" gives "a__b.avg". The stat is appended as it
// is.
std::string GetVisibleName(std::string_view name, std::string_view stat) {
  std::string out;
  out.reserve(name.size() + stat.size() + 1);
  bool in_run = false;
  for (char c : name) {
    if (IsVisibleNameChar(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  out.push_back('.');
  out.append(stat);
  return out;
}

// The type is what follows the last dot, and the base starts after the last pipe before that dot.
// For "web|cpu.load.max" the pipe is at 3 and the last dot at 12, so the base is "cpu.load" and
// the type "max". A key without a dot returns false and leaves both outputs unset. The views point
// into key, which must outlive them.
bool SplitStatKey(std::string_view key, std::string_view& base, std::string_view& type) {
  size_t dot = std::string_view::npos;
  size_t pipe_before_dot = std::string_view::npos;
  size_t last_pipe = std::string_view::npos;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '.') {
      dot = i;
      // Noted at each dot, so a pipe that follows the last dot stays part of the type and does not
      // move the start of the base.
      pipe_before_dot = last_pipe;
    } else if (key[i] == '|') {
      last_pipe = i;
    }
  }
  if (dot == std::string_view::npos) return false;
  type = key.substr(dot + 1);
  const size_t begin = pipe_before_dot == std::string_view::npos ? 0 : pipe_before_dot + 1;
  base = key.substr(begin, dot - begin);
  return true;
}

Reporter::Reporter(std::shared_ptr<const ReporterRuntime> runtime, std::string name,
                   Duration interval, std::shared_ptr<HistogramBuilder> builder,
                   ReporterSettings settings)
    : runtime_(std::move(runtime)),
      name_(std::move(name)),
      interval_(interval),
      logger_(runtime_->Logger()),
      agent_mode_(runtime_->GetAgentMode()),
      processor_mode_(agent_mode_ == model::kAgentModeProcessor),
      item_factory_(runtime_->ItemFactory()),
      histogram_builder_(std::move(builder)),
      settings_(std::move(settings)),
      clock_(runtime_->GetClock()),
      id_(NewInstanceId()) {
  // Derived from the background context, not from the one given to Start, so the task ends by
  // cancel_fn_ and not when the starter's context does.
  std::tie(ctx_, cancel_fn_) = WithCancel(Background());
  // Made here, so that every task that reads it sees it from the start.
  if (ExchangesWithAggregator() && agent_mode_ == model::kAgentModeProcessor) {
    auto client = runtime_->AggregatorClientV2();
    sender_ = std::make_unique<aggregator::BundleSender<aggregator_v2::UpsertMetricBundleRequest>>(
        "async_sender." + name_, logger_,
        [client](const Context& c,
                 const aggregator_v2::UpsertMetricBundleRequest& r) -> Result<void> {
          // Only success or the error is passed on; the content of the reply is not used.
          auto sent = client->UpsertMetricBundle(c, r);
          if (!sent) return std::unexpected(sent.error());
          return Ok();
        },
        "Failed to upsert metric bundle for payload: %+v, err: %v",
        aggregator::kBundleQueueCapacity, "Stopping Reporter.runProcessor() for %s",
        // A ratio's reporter says nothing once its queue is drained.
        settings_.ratio_member ? "" : "Draining is finished for %s");
  }
}

// Repeats the parts of Stop that end the task and the sender, for a reporter dropped without Stop.
// The task must be joined before the members go, because Run works on this without owning it.
Reporter::~Reporter() {
  cancel_fn_();
  if (task_.joinable()) task_.Join();
  if (sender_) (void)sender_->Stop(Background());
}

// Processor mode then sends through sender_ and aggregator mode receives through subscriber_;
// Start tells the two apart by whether a sender was made.
bool Reporter::ExchangesWithAggregator() const {
  return !settings_.aggregator_disabled &&
         (agent_mode_ == model::kAgentModeProcessor || agent_mode_ == model::kAgentModeAggregator);
}

// The name gets a suffix, so "api" becomes "api-reporter", and that form goes into logs,
// subscriptions and bundle requests. Empty options are skipped.
std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const ReporterRuntime> runtime,
                                      std::string name, Duration interval,
                                      std::shared_ptr<HistogramBuilder> builder,
                                      std::vector<ReporterOption> options) {
  ReporterSettings settings;
  for (const auto& option : options) {
    if (option) option(settings);
  }
  // Owned by a shared_ptr from the outset, since Start calls weak_from_this for the subscriber.
  return std::shared_ptr<Reporter>(new Reporter(std::move(runtime), Sprintf("%s-reporter", name),
                                                interval, std::move(builder), std::move(settings)));
}

// Takes effect once in a reporter's life: started_once_ stays set after Stop, so a later Start
// returns OK and starts nothing.
Result<void> Reporter::Start(const Context& ctx) {
  if (started_once_.exchange(true)) return Ok();
  bool expected = false;
  if (!is_running_.compare_exchange_strong(expected, true)) return Ok();
  // Set before the task begins, because flushes pass this context on and histograms of groups made
  // later are started with it.
  start_ctx_ = ctx;
  auto flush_ticker = clock_.NewTicker(interval_);
  auto evict_ticker = clock_.NewTicker(settings_.histogram_eviction_check_interval);
  if (!flush_ticker || !evict_ticker) {
    // Without its tickers the reporter still flushes once when it stops.
    logger_->Error("%s could not start its tickers, err: %v", name_,
                   flush_ticker ? evict_ticker.error() : flush_ticker.error());
  } else {
    // Moved in before the task starts, since Run tests both at its beginning. If either failed,
    // neither is kept.
    flush_ticker_ = std::move(*flush_ticker);
    evict_ticker_ = std::move(*evict_ticker);
  }
  task_ = runtime::StartTask(*logger_, name_, [this] { Run(); });
  if (sender_) {
    // A failure is logged and Start still returns OK: values are recorded and flushed locally
    // without the sender.
    if (auto started = sender_->Start(ctx); !started) {
      logger_->Error("%s could not start its bundle sender, err: %v", name_, started.error());
    }
  } else if (ExchangesWithAggregator()) {
    // One object serves both event types and is kept, because Stop has to name it again to
    // unsubscribe.
    subscriber_ = std::make_shared<Subscriber>(weak_from_this(), name_);
    auto events = runtime_->GetEventManager();
    for (std::string_view type :
         {model::kHistogramStatsReceivedEventV2, model::kMetricBundleUpsertedEvent}) {
      if (auto r = events->Subscribe(type, name_, subscriber_); !r) {
        logger_->Warn("%s failed to subscribe for %s, err: %v", name_, type, r.error());
      }
    }
  }
  logger_->Debug("%s started", name_);
  return Ok();
}

// The order matters: the histograms stop first, then the task is cancelled and joined, so the last
// flush in Run still finds the groups in the map. The sender, the subscriptions and the groups
// follow. A call before Start, or a second one, finds is_running_ false and returns OK.
Result<void> Reporter::Stop(const Context& ctx) {
  bool expected = true;
  if (!is_running_.compare_exchange_strong(expected, false)) return Ok();
  {
    std::unique_lock lock(mu_);
    for (auto& [group, bundle] : time_series_groups_) (void)bundle->hist->Stop(ctx);
  }
  cancel_fn_();
  // Joined without holding mu_: the task's final flush takes that lock itself, and waiting for it
  // here with the lock held would never end.
  if (task_.joinable()) task_.Join();
  if (sender_) {
    if (auto stopped = sender_->Stop(ctx); !stopped) {
      logger_->Error("%s could not stop its bundle sender, err: %v", name_, stopped.error());
    }
  }
  if (subscriber_) {
    auto events = runtime_->GetEventManager();
    events->Unsubscribe(model::kHistogramStatsReceivedEventV2, name_, *subscriber_);
    events->Unsubscribe(model::kMetricBundleUpsertedEvent, name_, *subscriber_);
  }
  {
    std::unique_lock lock(mu_);
    const bool trace = logger_->TraceOn();
    for (auto it = time_series_groups_.begin(); it != time_series_groups_.end();) {
      histogram_count_.fetch_sub(1, std::memory_order_acq_rel);
      if (trace && settings_.ratio_member) {
        logger_->DebugC(ctx, "%s removed source %s", name_, it->first);
      } else if (trace) {
        logger_->DebugC(ctx, "%s removed group: %s", name_, it->first);
      }
      // The key is logged before this call, as it goes with the entry; the iterator returned is
      // the next group's.
      it = EraseGroup(it);
    }
  }
  logger_->Debug("%s stopped", name_);
  return Ok();
}

// The status does not depend on the figures: a stopped reporter or failed bundles show in the
// metrics alone.
model::Health Reporter::Health() {
  model::Health h;
  h.Status = std::string(model::kHealthOK);
  h.Metrics.Set("running", is_running_.load());
  h.Metrics.Set("component",
                std::string(settings_.ratio_member ? kRatioReporterComponent : kReporterComponent));
  if (sender_) {
    h.Metrics.Set("num_bundles_sent", Value::Int64(static_cast<int64_t>(sender_->Sent())));
    h.Metrics.Set("num_bundles_failed", Value::Int64(static_cast<int64_t>(sender_->Failed())));
    h.Metrics.Set("num_bundles_dropped", Value::Int64(static_cast<int64_t>(sender_->Dropped())));
  }
  return h;
}

// The flusher is not owned, so it must live until it is replaced or set to null. FlushMetrics
// holds the same mutex while it calls Flush, so once this returns the earlier flusher is no longer
// in use.
void Reporter::SetFlusher(Flusher* flusher) {
  std::lock_guard lock(flusher_mu_);
  flusher_ = flusher;
}

// Looks in the cheapest place first: the thread's recent groups without a lock, then the map under
// a shared lock, then the map again under the unique lock, as another thread may have made the
// group in between. Only then is one built. The flag created is true just for the call that added
// the group, and a failure adds nothing to the map, so the next value tries again.
Result<std::shared_ptr<Reporter::MetricBundle>> Reporter::GetOrCreateBundle(
    AddToHistogramPayload& payload, std::optional<WallTime> at, bool& created) {
  created = false;
  // A time given by the caller spares a clock reading and becomes the last use that eviction looks
  // at.
  const WallTime now = at ? *at : clock_.Now();
  if (auto recent = RecentBundle(payload.GroupName)) {
    recent->Touch(now);
    return recent;
  }
  {
    // Every value looks its group up; only a new group needs the map to itself.
    std::shared_lock lock(mu_);
    if (auto it = time_series_groups_.find(payload.GroupName); it != time_series_groups_.end()) {
      it->second->Touch(now);
      RememberBundle(payload.GroupName, it->second);
      return it->second;
    }
  }
  std::unique_lock lock(mu_);
  if (auto it = time_series_groups_.find(payload.GroupName); it != time_series_groups_.end()) {
    it->second->Touch(now);
    RememberBundle(payload.GroupName, it->second);
    return it->second;
  }
  auto built = histogram_builder_->Build(*payload.Item, payload.MetricInfo, payload.GroupName);
  // Success without a histogram is turned into an error here, because the code below uses hist
  // without a check.
  if (built && !built->hist) built = Errorf("no histogram was built");
  bool tells_ready = false;
  std::shared_ptr<ToldGroup> told;
  if (built && built->sc) {
    // Told before the histogram starts, so its first report is told too.
    told = std::make_shared<ToldGroup>();
    // The first report since the last flush queues the group, and later ones find the flag set and
    // return: three reports between two flushes make one entry. The callback holds ready_ weakly,
    // so it can outlive the reporter.
    tells_ready = built->sc->TellWhenReady([ready = std::weak_ptr<ReadyGroups>(ready_), told] {
      if (told->told.exchange(true, std::memory_order_acq_rel)) return;
      if (auto r = ready.lock()) {
        std::lock_guard lock(r->mu);
        r->groups.push_back(told);
      }
    });
    // A collector that cannot tell makes the group count as silent, and one such group makes
    // FlushMetrics read every collector.
    if (!tells_ready) told.reset();
  }
  if (built) {
    // Made on a group's first item: started with the context the reporter was started with.
    if (auto started = built->hist->Start(start_ctx_); !started)
      built = std::unexpected(started.error());
  }
  if (!built) {
    if (settings_.ratio_member) {
      return Errorf("failed to create histogram for groupName: %s, err: %v", payload.GroupName,
                    built.error());
    }
    return Errorf("failed to create histogram for group name: %s, err: %v", payload.GroupName,
                  built.error());
  }
  auto bundle = std::make_shared<MetricBundle>();
  bundle->hist = built->hist;
  // Stands in for a missing collector, so FlushGroup can call sc without a null check.
  bundle->sc = built->sc ? built->sc : std::make_shared<metrics::histogram::NoOpStatCollector>();
  bundle->tells_ready = tells_ready;
  bundle->told = told;
  bundle->Touch(now);
  if (payload.HasAggregation) {
    // From here on the aggregate item, not a copied map and attributes, supplies what flushed
    // items carry. The histogram is already running, hence the Stop when this fails.
    auto aggregate = NewAggregateItem(*payload.Item, *item_factory_);
    if (!aggregate) {
      (void)bundle->hist->Stop(ctx_);
      return Errorf("failed to create aggregate item, err: %v", aggregate.error());
    }
    bundle->aggregate_item = std::move(*aggregate);
  } else if (auto* item = AsDefaultItem(*payload.Item)) {
    if (const ValueMap* fq_map = item->GetFqMap()) {
      // Every group of a source (and every line of it) shares one source map's storage.
      item::BaseItem* base = payload.Item->Base();
      const Value* fq = base != nullptr ? base->FindFq() : nullptr;
      // The stored value is reused only if it holds the very map that GetFqMap returned, compared
      // by address; otherwise a new value is made from that map.
      bundle->fq = fq != nullptr && fq->AsMap() == fq_map ? *fq : Value::Map(*fq_map);
    }
    bundle->attributes = TextAttributes(item->GetUserAttributes());
  }
  logger_->Trace("%s is adding a new time series group with key: %s", name_, payload.GroupName);
  // Points at the key inside the map's node, which std::map leaves in place until the entry is
  // erased. FlushMetrics sorts by it.
  bundle->name = &time_series_groups_.emplace(payload.GroupName, bundle).first->first;
  // A plain pointer, valid while the group is in the map: it is set under the unique lock and
  // cleared by EraseGroup.
  if (told) told->bundle = bundle.get();
  // Keeps the bound no later than any group's due time: with the bound at 100 s, a group made at
  // 50 s under a 30 s interval brings it down to 80 s.
  evict_not_before_ns_ =
      std::min(evict_not_before_ns_, Nanos(now + settings_.histogram_eviction_interval));
  if (!tells_ready) ++silent_groups_;
  histogram_count_.fetch_add(1, std::memory_order_acq_rel);
  RememberBundle(payload.GroupName, bundle);
  created = true;
  return bundle;
}

// Null means either that no entry matches or that the matching bundle has been freed; in both
// cases the caller goes on to the map.
std::shared_ptr<Reporter::MetricBundle> Reporter::RecentBundle(const std::string& group) const {
  const uint64_t gone = groups_gone_.load(std::memory_order_acquire);
  for (const RecentGroup& r : recent_groups) {
    // The two numbers are compared first, so the string is looked at only for a current entry of
    // this reporter.
    if (r.reporter != id_ || r.gone != gone || r.group != group) continue;
    return std::static_pointer_cast<MetricBundle>(r.bundle.lock());
  }
  return nullptr;
}

// The caller must hold mu_, shared or unique.
void Reporter::RememberBundle(const std::string& group,
                              const std::shared_ptr<MetricBundle>& bundle) const {
  RecentGroup* slot = nullptr;
  for (RecentGroup& r : recent_groups) {
    // A slot that already names the group is reused even when stale, so one group does not take up
    // several slots.
    if (r.reporter == id_ && r.group == group) slot = &r;
  }
  if (slot == nullptr) {
    slot = &recent_groups[next_recent_group];
    next_recent_group = (next_recent_group + 1) % kRecentGroups;
  }
  // Read under mu_, so no group can go between the look-up and this count.
  slot->reporter = id_;
  slot->gone = groups_gone_.load(std::memory_order_acquire);
  slot->group = group;
  slot->bundle = bundle;
}

Result<void> Reporter::AddToHistogram(AddToHistogramPayload* payload) {
  return Add(payload, std::nullopt);
}

Result<void> Reporter::AddToHistogramAt(AddToHistogramPayload* payload, WallTime now) {
  return Add(payload, now);
}

// Keeps the group found in known, so the next value can go straight to its histogram. The
// payload's group name is not compared with it, so each known must serve one group only, and
// threads must not share one without a lock of their own.
Result<void> Reporter::AddToHistogramAt(AddToHistogramPayload* payload, WallTime now,
                                        KnownGroup& known) {
  // A plain group (no aggregate item, no aggregator exchange) takes the value and its use time
  // and nothing else: that much needs no look-up while the group stays.
  const uint64_t gone = groups_gone_.load(std::memory_order_acquire);
  if (payload != nullptr && payload->Item != nullptr) {
    if (auto held = HeldGroup(known)) {
      auto* bundle = static_cast<MetricBundle*>(held.get());
      bundle->Touch(now);
      bundle->hist->RecordValue(payload->MetricInfo.Value);
      return {};
    }
  }
  std::shared_ptr<MetricBundle> found;
  auto added = Add(payload, now, &found);
  // The count read before the look-up: a group that went meanwhile makes the next call look
  // again.
  if (found) {
    known = KnownGroup{id_, gone, found};
  } else {
    known = KnownGroup{};
  }
  return added;
}

// Gives the bundle only if recording the value is all there is to do: no processor mode, no
// sender, no aggregate item, and no group lost since known was filled. Null sends the caller
// through Add.
std::shared_ptr<void> Reporter::HeldGroup(const KnownGroup& known) const {
  if (processor_mode_ || sender_ || known.reporter != id_ ||
      known.gone != groups_gone_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  auto held = known.bundle.lock();
  if (!held || static_cast<MetricBundle*>(held.get())->aggregate_item) return nullptr;
  return held;
}

// The group must come from HeldGroup, as the cast is unchecked. An empty batch returns before
// Touch and so does not put off eviction.
void Reporter::RecordHeld(const std::shared_ptr<void>& group, std::span<const double> values,
                          WallTime now) {
  if (!group || values.empty()) return;
  auto* bundle = static_cast<MetricBundle*>(group.get());
  bundle->Touch(now);
  bundle->hist->RecordValues(values);
}

// The common path of the AddToHistogram calls. A null payload counts as success, one without an
// item is an error. The found group is set before the merge, so a caller can receive it even along
// with an error.
Result<void> Reporter::Add(AddToHistogramPayload* payload, std::optional<WallTime> at,
                           std::shared_ptr<MetricBundle>* found) {
  if (payload == nullptr) return {};
  if (payload->Item == nullptr) return Errorf("no item in the metric payload of %s", name_);
  // Written into the caller's payload, so that both the new bundle and the request to the
  // aggregator see it.
  if (processor_mode_) payload->HasAggregation = true;
  bool created = false;
  auto bundle = GetOrCreateBundle(*payload, at, created);
  if (!bundle) return std::unexpected(bundle.error());
  if (found != nullptr) *found = *bundle;
  if (created) {
    // A new group's first value goes straight into its layer, so a group that takes no other
    // (a source that stays idle) never makes its histogram's value queue.
    const double first = payload->MetricInfo.Value;
    (*bundle)->hist->RecordValuesWaiting(std::span<const double>(&first, 1));
  } else {
    (*bundle)->hist->RecordValue(payload->MetricInfo.Value);
  }
  // A new group or a merge that altered the aggregate is worth reporting at once; otherwise the
  // report waits until the last one is stale.
  bool changed = created;
  if ((*bundle)->aggregate_item) {
    auto merged = (*bundle)->aggregate_item->Merge(*payload->Item);
    if (!merged) {
      return Errorf("failed to merge item to aggregate item, err: %v", merged.error());
    }
    changed = changed || *merged;
  }
  if (sender_) {
    const int64_t now = Nanos(clock_.Now());
    const int64_t last = (*bundle)->last_report_ns.load(std::memory_order_relaxed);
    // Three intervals: at 60 s, after a report at 100 s, an unchanged group is not sent at 280 s
    // but is at 281 s.
    const int64_t stale =
        std::chrono::duration_cast<std::chrono::nanoseconds>(interval_ * 3).count();
    if (changed || now > last + stale) {
      // The value is already in the histogram, so a failed report is only logged. The last report
      // time then stays as it was, and the wait for the next repeat does not start over.
      if (auto r = ReportMetricBundleToAggregator(*payload); !r) {
        logger_->Warn("Failed to report metric bundle to aggregator, err: %v", r.error());
      } else {
        if (!settings_.ratio_member) {
          logger_->Trace("Reporting to aggregator for metric payload: %+v is successful",
                         payload->GroupName);
        }
        (*bundle)->last_report_ns.store(now, std::memory_order_relaxed);
      }
    }
  }
  return {};
}

// Success means that the request was queued, not that the aggregator has received it; sending is
// left to the bundle sender.
Result<void> Reporter::ReportMetricBundleToAggregator(const AddToHistogramPayload& payload) {
  auto* item = dynamic_cast<item::BaseItem*>(payload.Item);
  if (item == nullptr) {
    return Errorf("failed to craft metric bundle request, err: %v",
                  Errorf("failed to encode item, err: %v", "the item has no encoded form"));
  }
  auto encoded = item->GobEncode();
  if (!encoded) {
    return Errorf("failed to craft metric bundle request, err: %v",
                  Errorf("failed to encode item, err: %v", encoded.error()));
  }
  aggregator_v2::UpsertMetricBundleRequest r;
  r.set_host(runtime::Hostname());
  r.set_reporter_name(name_);
  r.set_group_name(payload.GroupName);
  r.set_item_encoded(std::move(*encoded));
  r.set_item_schema(item_factory_->Schema());
  auto* info = r.mutable_metric_info();
  info->set_name(payload.MetricInfo.MetricName);
  // Narrowed to single precision for the request: 16777217 goes out as 16777216.
  info->set_value(static_cast<float>(payload.MetricInfo.Value));
  for (const auto& [k, v] : payload.MetricInfo.Attributes) (*info->mutable_attributes())[k] = v;
  r.set_has_aggregation(payload.HasAggregation);
  if (!sender_->Queue(aggregator::BundleKey(name_, payload.GroupName), std::move(r))) {
    return Errorf("the bundle queue of %s is full or stopped", name_);
  }
  return {};
}

// An upserted bundle makes its group or refreshes it and merges the item, but its value is not
// recorded here; numbers come in with the stats event. That event serves existing groups only, and
// stats for an unknown one are dropped.
void Reporter::ProcessEvent(const model::EventData& event) {
  // Stop clears this flag before it unsubscribes, so events that arrive in between are turned away
  // here.
  if (!is_running_.load()) return;
  if (event.Type == model::kMetricBundleUpsertedEvent) {
    const auto* r = event.Payload.As<aggregator_v2::UpsertMetricBundleRequest>();
    if (r == nullptr) return;
    // Tested before decoding, since the bytes are about to be read as one fixed item class.
    if (r->item_schema() != item::kSchemaFQ) {
      logger_->Warn("Failed to decode metric bundle request item, err: schema: %s is not supported",
                    r->item_schema());
      return;
    }
    auto decoded = std::make_unique<item::DefaultFQItem>(item::ItemParts{
        .type = {}, .size = nullptr, .data = std::make_shared<ValueMap>(), .flags = nullptr});
    if (auto d = decoded->GobDecode(r->item_encoded()); !d) {
      logger_->Warn("Failed to decode metric bundle request item, err: %v", d.error());
      return;
    }
    AddToHistogramPayload payload{
        .GroupName = r->group_name(),
        .Item = decoded.get(),
        .MetricInfo = MetricInfo{.MetricName = r->metric_info().name(),
                                 .Value = static_cast<double>(r->metric_info().value()),
                                 .Attributes = {r->metric_info().attributes().begin(),
                                                r->metric_info().attributes().end()}},
        .HasAggregation = r->has_aggregation()};
    bool created = false;
    auto bundle = GetOrCreateBundle(payload, std::nullopt, created);
    if (!bundle) {
      logger_->Warn("Failed to get or create bundle for metric bundle request, err: %v",
                    bundle.error());
      return;
    }
    // A group created just now had its aggregate made from this very item, so only an older group
    // needs the merge.
    if ((*bundle)->aggregate_item && !created) {
      if (auto merged = (*bundle)->aggregate_item->Merge(*decoded); !merged) {
        logger_->Warn("Failed to merge item to aggregate item for metric bundle request, err: %v",
                      merged.error());
      }
    }
    return;
  }
  if (event.Type == model::kHistogramStatsReceivedEventV2) {
    const auto* r = event.Payload.As<aggregator_v2::AddToHistogramRequest>();
    if (r == nullptr) return;
    std::shared_ptr<MetricBundle> bundle;
    {
      // The lock covers the look-up alone; the shared pointer keeps the bundle alive while the
      // batch is added, even if the group is erased meanwhile.
      std::shared_lock lock(mu_);
      auto it = time_series_groups_.find(r->group_name());
      if (it == time_series_groups_.end()) return;
      bundle = it->second;
    }
    bundle->Touch(clock_.Now());
    std::map<std::string, float> stats(r->lowerstats().begin(), r->lowerstats().end());
    // Stays null for a request without a sketch, and the batch then carries the plain stats only.
    std::shared_ptr<const ::DDSketch> sketch;
    if (r->has_percentile_sketch()) {
      sketch = std::make_shared<const ::DDSketch>(r->percentile_sketch());
    }
    bundle->hist->AddBatch(stats, std::move(sketch));
  }
}

void Reporter::Remove(const std::string& group_name) {
  std::unique_lock lock(mu_);
  auto it = time_series_groups_.find(group_name);
  if (it == time_series_groups_.end()) return;
  // Gone before its histogram stops: a value looking its group up meanwhile (the recent groups
  // are read without the lock) makes a new one rather than taking the stopping one.
  const auto hist = it->second->hist;
  EraseGroup(it);
  histogram_count_.fetch_sub(1, std::memory_order_acq_rel);
  (void)hist->Stop(ctx_);
}

// Every removal goes through here, so that the silent count, the told pointer and the count of
// groups gone stay in step with the map. It needs mu_ held uniquely. Callers lower
// histogram_count_ themselves.
std::map<std::string, std::shared_ptr<Reporter::MetricBundle>, std::less<>>::iterator
Reporter::EraseGroup(
    std::map<std::string, std::shared_ptr<MetricBundle>, std::less<>>::iterator it) {
  if (!it->second->tells_ready) --silent_groups_;
  // The entry may still wait in the ready queue after its group has gone; null tells the flush to
  // pass over it.
  if (it->second->told) it->second->told->bundle = nullptr;
  // This makes every remembered or held group of the reporter stale, not just the erased one; the
  // others are found again at their next value.
  groups_gone_.fetch_add(1, std::memory_order_acq_rel);
  return time_series_groups_.erase(it);
}

bool Reporter::HasGroupName(const std::string& group_name) const {
  std::shared_lock lock(mu_);
  return time_series_groups_.contains(group_name);
}

// A shared lock is enough, as the map itself does not change; values for existing groups can come
// in meanwhile.
void Reporter::RollUpHistogram() {
  std::shared_lock lock(mu_);
  for (const auto& [group, bundle] : time_series_groups_) {
    if (settings_.ratio_member) {
      logger_->Trace("%s is rolling up histogram for %s", name_, group);
    } else {
      logger_->Trace("%s is rolling up histogram for group: %s", name_, group);
    }
    bundle->hist->Rollup(true);
  }
}

// The collector is read before items is tested, because a null list must still empty it. The
// caller holds flush_mu_ and mu_: the name cache, the flush count and the series have no lock of
// their own.
void Reporter::FlushGroup(MetricBundle& bundle, item::Items* items) {
  auto stats = bundle.sc->Peek();
  if (!stats || stats->empty() || items == nullptr) return;
  Value fq;
  TextMap group_attrs;
  const TextMap* shared_attrs = &bundle.attributes;
  if (bundle.aggregate_item) {
    fq = Value::Map(bundle.aggregate_item->GetFqMap());
    group_attrs = bundle.aggregate_item->GetUserAttributes();
    shared_attrs = &group_attrs;
  } else {
    fq = bundle.fq.AsMap() != nullptr ? bundle.fq : Value::Map(ValueMap{});
  }
  // The host is written into each item's source map in the aggregator's mode, and an aggregate
  // item's map and attributes change with its merges: only the other groups' items repeat.
  const bool repeats = !bundle.aggregate_item && agent_mode_ != model::kAgentModeAggregator;
  // Templates begin with the second flush that makes items for a group: the first builds them in
  // full, the second stores templates, the third reuses those. A group flushed once thus stores
  // none.
  const bool templated = repeats && bundle.flushes > 0;
  ++bundle.flushes;
  for (const auto& [key, stat] : *stats) {
    if (!stat) continue;
    FlushName made_name;
    const FlushName* found = nullptr;
    // Keys are shared between groups, and a key that could not be split is cached too, so it is
    // not parsed again.
    if (auto named = flush_names_.find(key); named != flush_names_.end()) found = &named->second;
    if (found == nullptr) {
      std::string_view base, type;
      if (SplitStatKey(key, base, type)) {
        made_name = {true, GetVisibleName(base, type), std::string(type)};
      }
      // A full cache takes no more names; further keys use made_name, built anew at each flush,
      // which bounds the memory when keys keep changing.
      if (flush_names_.size() < kFlushNames) {
        found = &flush_names_.emplace(key, std::move(made_name)).first->second;
      }
    }
    const FlushName& name = found != nullptr ? *found : made_name;
    if (!name.ok) continue;
    // A ratio's items are gathered per group for its metric processor.
    if (settings_.ratio_member) {
      logger_->Trace("%s is adding %s to metric items with type: %s and value: %v", name_,
                     name.visible, name.type, stat->Value);
    } else {
      logger_->Trace("%s is flushing %s with type: %s and value: %v", name_, name.visible,
                     name.type, stat->Value);
    }
    const WallTime ts = settings_.metric_time_fn ? settings_.metric_time_fn() : clock_.Now();
    MetricBundle::Series* series = nullptr;
    if (templated) {
      for (auto& s : bundle.series) {
        if (s.key == key) series = &s;
      }
      // The stat's attributes were written into the template, so it fits only while they are
      // equal. The group's own map and attributes are fixed when the bundle is made.
      if (series != nullptr && series->attrs == stat->Attrs) {
        items->push_back(series->made.Make(stat->Value, ts));
        continue;
      }
    }
    TextMap attrs;
    for (const auto& kv : stat->Attrs) attrs.Set(kv.Key, kv.Val);
    // The stat's attributes win over the group's: host=a on the stat with host=b and zone=z on the
    // group gives host=a and zone=z.
    for (const auto& [k, v] : *shared_attrs) {
      if (!attrs.Contains(k)) attrs.Set(k, v);
    }
    if (templated) {
      item::MetricTemplate made(*item_factory_, fq, name.visible, name.type, attrs);
      // The key is known but its attributes have changed: the template is replaced in place, so a
      // key keeps a single series.
      if (series != nullptr) {
        series->attrs = stat->Attrs;
        series->made = std::move(made);
      } else {
        series =
            &bundle.series.emplace_back(MetricBundle::Series{key, stat->Attrs, std::move(made)});
      }
      items->push_back(series->made.Make(stat->Value, ts));
      continue;
    }
    auto metric = item_factory_->CreateMetricItemWithTime(fq, name.visible, name.type, attrs,
                                                          stat->Value, ts);
    if (agent_mode_ == model::kAgentModeAggregator) {
      metric->SetFqMapField("host", Value::Text(runtime::Hostname()));
    }
    items->push_back(std::move(metric));
  }
}

// Tracing forces the items to be made, because each is logged as it is made. The mutex is released
// before flush_received is asked, so that callback runs without it.
bool Reporter::FlushMakesItems() {
  if (logger_->TraceOn()) return true;
  {
    std::lock_guard lock(flusher_mu_);
    if (flusher_ == nullptr) return false;
  }
  return !settings_.flush_received || settings_.flush_received();
}

// Items are gathered under the locks and handed over after mu_ is released, so a slow flusher does
// not hold up look-ups or new groups.
void Reporter::FlushMetrics() {
  // Items that would reach nobody (no flusher, or one whose subscribers are none) and would not
  // be traced are not made: the collectors are emptied all the same, so a receiver that comes
  // later gets what was reported since, as it would have.
  const bool make = FlushMakesItems();
  item::Items items;
  item::Items* into = make ? &items : nullptr;
  {
    // Lets one flush run at a time, and is taken before mu_. Values for known groups still come
    // in, as mu_ is only shared here.
    std::lock_guard flush_lock(flush_mu_);
    std::shared_lock lock(mu_);
    // Taken under mu_: a group that told is in the map by then (it is made under mu_ held
    // uniquely), or it was never added. A group's telling is cleared before its collector is
    // read: what comes after that read tells again.
    std::vector<std::shared_ptr<ToldGroup>> told;
    {
      std::lock_guard ready_lock(ready_->mu);
      told.swap(ready_->groups);
    }
    auto take = [](MetricBundle& b) {
      // Reads and clears in one step, so a second entry for the same group finds the flag down and
      // is not flushed twice.
      return b.told != nullptr && b.told->told.exchange(false, std::memory_order_acq_rel);
    };
    // The walk is chosen once an eighth of the groups have told: of 800 groups, 100 entries walk
    // the map and 99 take the sorted path below.
    if (silent_groups_ == 0 && told.size() * 8 >= time_series_groups_.size()) {
      // Many told (every source's first report): one walk of the groups, in name order.
      for (const auto& [group, bundle] : time_series_groups_) {
        if (take(*bundle)) FlushGroup(*bundle, into);
      }
    } else if (silent_groups_ == 0) {
      std::vector<MetricBundle*> due;
      due.reserve(told.size());
      for (const auto& t : told) {
        // A group told twice is taken once; a group gone is not held.
        if (t->bundle != nullptr && take(*t->bundle)) due.push_back(t->bundle);
      }
      // Puts the items in the same name order as a walk of the map would.
      std::sort(due.begin(), due.end(),
                [](const MetricBundle* a, const MetricBundle* b) { return *a->name < *b->name; });
      for (MetricBundle* bundle : due) FlushGroup(*bundle, into);
    } else {
      // Some collector cannot tell, so all are read. The flags are cleared all the same; a flag
      // left set would keep its group from queueing again once the silent groups are gone.
      for (const auto& [group, bundle] : time_series_groups_) {
        (void)take(*bundle);
        FlushGroup(*bundle, into);
      }
    }
  }
  if (items.empty()) return;
  std::lock_guard lock(flusher_mu_);
  if (flusher_ != nullptr) {
    flusher_->Flush(start_ctx_, std::move(items), false);
  } else if (logger_->TraceOn()) {
    logger_->TraceC(start_ctx_, "%s has no flush function set, dropping %d items", name_,
                    items.size());
  }
}

// Leaves without a walk while no group can be due, and otherwise works out the next bound from the
// groups it keeps. With no group left, the bound is the largest integer until a new group lowers
// it.
void Reporter::EvictUnusedHistograms() {
  std::unique_lock lock(mu_);
  const WallTime now = clock_.Now();
  if (Nanos(now) <= evict_not_before_ns_) return;
  const Duration keep = settings_.histogram_eviction_interval;
  std::optional<WallTime> earliest;
  for (auto it = time_series_groups_.begin(); it != time_series_groups_.end();) {
    const WallTime last = it->second->LastAccess();
    // A group due exactly now is kept: with 300 s to keep and a last use at 100 s, it stays at 400
    // s and goes at 401 s.
    if (last + keep >= now) {
      if (!earliest || last < *earliest) earliest = last;
      ++it;
      continue;
    }
    logger_->Trace("%s is removing time series group with key: %s due to timeout based eviction",
                   name_, it->first);
    // Gone before its histogram stops, as in Remove.
    const auto hist = it->second->hist;
    it = EraseGroup(it);
    histogram_count_.fetch_sub(1, std::memory_order_acq_rel);
    (void)hist->Stop(ctx_);
  }
  // Every value moves its group's last use on, so no group kept is due before the earliest
  // one's; a group made since lowers this at its making.
  evict_not_before_ns_ = earliest ? Nanos(*earliest + keep) : std::numeric_limits<int64_t>::max();
}

// The body of the reporter's task. After ctx_ is cancelled it flushes once more, so what the
// collectors took in since the last tick is handed over too, and only then stops the tickers.
void Reporter::Run() {
  if (!flush_ticker_ || !evict_ticker_) {
    (void)Select({DoneCase(ctx_)});
  } else {
    RunEvery(ctx_, {{*flush_ticker_, [this] { FlushMetrics(); }},
                    {*evict_ticker_, [this] { EvictUnusedHistograms(); }}});
  }
  logger_->Debug("Stopping Reporter.run() for %s", name_);
  FlushMetrics();
  if (flush_ticker_) flush_ticker_->Stop();
  if (evict_ticker_) evict_ticker_->Stop();
}

}  // namespace fq::graph::processors::reporters
