#include "fq/graph/processors/incoming_stats.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "fq/base/atomic_shared.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/base/short_text.h"
#include "fq/item/batch.h"
#include "fq/item/source_map.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/names.h"
#include "fq/metrics/promstats.h"
#include "fq/model/core.h"
#include "fq/model/event.h"
#include "fq/model/noop.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::processors {
namespace {

namespace hist = metrics::histogram;
using reporters::AddToHistogramPayload;
using reporters::BuiltHistogram;
using reporters::MetricInfo;
using reporters::Reporter;

bool Measured(std::string_view type) {
  return SameShortText(type, item::type::kLog) || SameShortText(type, item::type::kOTLPLog) ||
         SameShortText(type, item::type::kK8sEvent) ||
         SameShortText(type, item::type::kOTLPTrace) ||
         SameShortText(type, item::type::kOTLPMetric);
}

std::string_view FqText(const ValueMap* fq, std::string_view key) {
  if (fq == nullptr) return {};
  const Value* v = fq->Find(key);
  if (v == nullptr) return {};
  return v->AsText().value_or(std::string_view());
}

// The names Process reads from a source map, kept per thread for the last source map met:
// every item of a source shares one source map, and shared storage is never changed in place,
// so the same storage always gives the same names. The payload keeps the group name, so an item
// of a known source copies no text, and the source's groups in both reporters are kept as found.
struct SourceNames {
  Value fq;                       // holds the storage the names were read from
  const ValueMap* map = nullptr;  // fq's map (null when it holds none)
  std::string logical_source;
  AddToHistogramPayload payload;
  Reporter::KnownGroup bytes_group;
  Reporter::KnownGroup lines_group;
};
thread_local SourceNames last_source;

// What the items of a batch measured, per run of items of one source whose groups take values
// straight (Reporter::HeldGroup): recorded when the run ends (another source comes, or the
// batch ends) in one step per reporter, with the batch's one clock reading.
struct SourceRun {
  const ValueMap* source = nullptr;  // the source map the run's items share; null: no run
  Value source_ref;                  // holds that storage while the run lasts
  std::string logical_source;
  std::shared_ptr<void> bytes_group;
  std::shared_ptr<void> lines_group;
  std::vector<double> bytes;
  std::vector<double> lines;
  double bytes_total = 0;
  double lines_total = 0;

  // One item's bytes and line into the run.
  [[gnu::always_inline]] void Add(double b, double l) {
    bytes.push_back(b);
    lines.push_back(l);
    bytes_total += b;
    lines_total += l;
  }
};
// Adds a line's bytes and its one line to a run in place: room for at most `most` of them made
// at once, cut to what was added (and the totals added) when it goes, by a throw too.
class RunAppender {
 public:
  RunAppender(SourceRun& run, size_t most) : run_(run), at_(run.bytes.size()) {
    run.bytes.resize(at_ + most);
    run.lines.resize(at_ + most);
    bytes_ = run.bytes.data() + at_;
    lines_ = run.lines.data() + at_;
  }
  ~RunAppender() {
    run_.bytes.resize(at_ + added_);
    run_.lines.resize(at_ + added_);
    run_.bytes_total += bytes_total_;
    run_.lines_total += static_cast<double>(added_);
  }
  RunAppender(const RunAppender&) = delete;
  RunAppender& operator=(const RunAppender&) = delete;
  void Add(double bytes) {
    bytes_[added_] = bytes;
    lines_[added_] = 1;
    ++added_;
    bytes_total_ += bytes;
  }

 private:
  SourceRun& run_;
  const size_t at_;
  double* bytes_;
  double* lines_;
  size_t added_ = 0;
  double bytes_total_ = 0;
};

// The batch a processor has open on this task. Brackets nest (the runs a node hands on during
// its batch reach other nodes on the same task), so the task keeps them as a stack; their runs
// keep their room from batch to batch.
struct OpenBatch {
  const void* owner = nullptr;
  WallTime now;
  SourceRun run;
};
thread_local std::vector<OpenBatch> open_batches;
thread_local size_t open_depth = 0;

item::DefaultItem* AsDefault(item::Item& it) {
  if (item::BaseItem* base = it.Base()) return base;
  item::Item* inner = &it;
  if (auto* d = dynamic_cast<item::Decorator*>(inner)) inner = &d->Wrapped();
  return dynamic_cast<item::DefaultItem*>(inner);
}

// The histogram of one source: raw values in layer 0, one value per recording interval above.
// Every source's histogram shares one set of layer definitions, and keeps an idle record (a few
// counts in place of its layers) until its source sends a line.
class IncomingHistogramBuilder final : public reporters::HistogramBuilder {
 public:
  IncomingHistogramBuilder(std::shared_ptr<const reporters::RunReporterRuntime> run,
                           std::string metric_name, metrics::StatType metric_type,
                           Duration recording_interval, bool initial_report)
      : run_(std::move(run)),
        metric_name_(std::move(metric_name)),
        metric_type_(std::move(metric_type)),
        recording_interval_(recording_interval),
        initial_report_(initial_report) {}

  std::string reporter_name;

  Result<BuiltHistogram> Build(item::Item& it, const MetricInfo&,
                               const std::string& group) override {
    const item::DefaultItem* di = AsDefault(it);
    const ValueMap* fq = di ? di->GetFqMap() : nullptr;
    std::string tag(FqText(fq, "tag"));
    std::string logical_source(FqText(fq, "__logical_source"));
    // Incoming bytes and lines are additive: reports between two flushes add up.
    auto collector = std::make_shared<hist::AccumulatingCollector>();
    if (!defs_) defs_ = MakeDefs();
    std::vector<hist::Option> options{hist::WithRemoteAggregatorDisabled(), hist::WithOwner(group),
                                      hist::WithReporterAndGroupName(reporter_name, group),
                                      hist::WithIdleRecord()};
    if (initial_report_) options.push_back(hist::WithInitialReport());
    if (!tag.empty() && !logical_source.empty()) {
      options.push_back(hist::WithTagAndLogicalSource(tag, logical_source));
    }
    auto h = hist::NewHistogram(*run_, metric_name_, defs_, collector, options);
    if (!h) return Errorf("failed to create incoming histogram, err: %v", h.error());
    return BuiltHistogram{*h, collector};
  }

 private:
  std::shared_ptr<const std::vector<hist::LayerDef>> MakeDefs() const {
    const model::RunSettings& s = run_->Settings();
    hist::LayerDef raw;
    raw.Resolution = Duration(0);
    raw.RollupFn = hist::AggregateFn::kAvg;
    raw.Retention = recording_interval_ + std::chrono::seconds(2);
    raw.EnabledStats = {metric_type_};
    hist::LayerDef interval;
    interval.Resolution = recording_interval_;
    interval.RollupFn = hist::AggregateFn::kSum;
    interval.Retention = kIncomingStatsRetention;
    interval.SkipRollupWhenNoData = s.SkipEmptyIntervals;
    interval.OnlyReportNonZero = s.OnlyReportNonZero;
    interval.AnomalyCoefficient = s.AnomalyCoefficient;
    interval.AnomalyTolerance = s.AnomalyTolerance;
    interval.ConfidencePeriod = s.AnomalyConfidencePeriod;
    return std::make_shared<const std::vector<hist::LayerDef>>(
        std::vector<hist::LayerDef>{raw, interval});
  }

  std::shared_ptr<const reporters::RunReporterRuntime> run_;
  std::string metric_name_;
  metrics::StatType metric_type_;
  Duration recording_interval_;
  bool initial_report_;
  // Made at the first group (Build runs under the reporter's group lock).
  std::shared_ptr<const std::vector<hist::LayerDef>> defs_;
};

class IncomingStats final : public Processor,
                            public Flusher,
                            public std::enable_shared_from_this<IncomingStats> {
 public:
  IncomingStats(IncomingStatsRuntime rt, const std::string& owner)
      : rt_(std::move(rt)),
        name_(Sprintf("%s-incoming-stats-processor", owner)),
        owner_(owner),
        logger_(rt_.run->Logger()),
        events_(rt_.run->GetEventManager()),
        health_(rt_.run->GetHealthManager()),
        factory_(rt_.run->ItemFactory()),
        clock_(rt_.run->GetClock()) {
    const model::RunSettings& s = rt_.run->Settings();
    ric_ = rt_.report_interval;
    if (!ric_) {
      ric_ = std::make_shared<model::NoOpReportIntervalConfigurator>(
          model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar));
    }
    if (s.IsOnboarding) {
      ric_ =
          std::make_shared<model::NoOpReportIntervalConfigurator>(kIncomingStatsOnboardingInterval);
    }
    reporter_interval_ =
        s.RunningConfigTest ? kIncomingStatsConfigTestInterval : kIncomingStatsReporterInterval;
    Duration initial = ric_->InitialReportInterval();
    if (initial <= Duration::zero()) initial = model::kDefaultRecordingInterval;
    histogram_interval_.store(initial.count());
    std::tie(own_ctx_, cancel_) = WithCancel(Background());
    auto [bytes, lines] = PrepareReporters(true);
    bytes_.store(bytes);
    lines_.store(lines);
    bytes_raw_.store(bytes.get());
    lines_raw_.store(lines.get());
  }

  ~IncomingStats() override {
    // Dropped without Stop: the adjuster must still end.
    cancel_();
    if (adjuster_.joinable()) adjuster_.Join();
  }

  std::string Name() const override { return name_; }

  fq::Health Health() override {
    fq::Health h = LifecycleHealth("incoming_stats_processor", running_.load());
    h.Metrics.Set("unmeasured_items_count",
                  Value(static_cast<double>(unmeasured_.load(std::memory_order_relaxed))));
    return h;
  }

  ProcessResult Process(const Context&, item::Item& it) override {
    ProcessResult result;
    result.StopProcessing = Count(it);
    return result;
  }

  // Every item passes but those without bytes, which are dropped: the batch in one call.
  bool PassOrDrop(const Context&, item::ItemSpan items, std::vector<size_t>& dropped,
                  size_t& done) override {
    CountAll(items, dropped, done);
    return true;
  }
  bool PassOrDrop(const Context&, std::span<const std::unique_ptr<item::Item>> items,
                  std::vector<size_t>& dropped, size_t& done) override {
    CountAll(items, dropped, done);
    return true;
  }

  template <class Span>
  void CountAll(Span items, std::vector<size_t>& dropped, size_t& done) {
    const size_t n = items.size();
    while (done < n) {
      // The lines of the source the batch's open run counts, counted with it: what
      // CountedWithRun does for a line, its run looked up once for all of them.
      if (SourceRun* run = OpenRun()) {
        const ValueMap* source = run->source;
        RunAppender out(*run, n - done);
        for (; done < n; ++done) {
          item::Item* it = EntryOf(items[done]);
          if (it == nullptr) continue;
          item::BaseItem* base = it->Base();
          if (base == nullptr || base->GetSchema() != item::Schema::kFQ ||
              !SameShortText(base->DataType().Name, item::type::kLog)) {
            break;
          }
          const Value* fq = base->FindFq();
          if (fq == nullptr || fq->AsMap() != source) break;
          const int64_t bytes = it->SettledSize().RawBytes();
          if (bytes == 0) break;  // dropped, with its trace line: the general way
          out.Add(static_cast<double>(bytes));
        }
        if (done == n) return;
      }
      // Any other item as Process takes it.
      item::Item* it = EntryOf(items[done]);
      if (it != nullptr && Count(*it)) dropped.push_back(done);
      ++done;
    }
  }

  // The run of this processor's batch open on this task where it counts the lines of the
  // thread's last source (as CountedWithRun asks); nullptr otherwise.
  SourceRun* OpenRun() {
    if (open_depth == 0) return nullptr;
    OpenBatch& batch = open_batches[open_depth - 1];
    const SourceNames& names = last_source;
    if (batch.owner != this || batch.run.source == nullptr || batch.run.source != names.map ||
        names.payload.GroupName.empty()) {
      return nullptr;
    }
    return &batch.run;
  }

  // Counts the item; true when it is to be dropped (it has no bytes).
  [[gnu::always_inline]] bool Count(item::Item& it) {
    // A schema item (a line) is asked once what it is; its own calls need no virtual dispatch.
    item::BaseItem* base = it.Base();
    bool drop = false;
    if (base != nullptr && CountedWithRun(it, *base, drop)) return drop;
    return ProcessAlone(it, base);
  }

  // What nearly every line of a batch is: a measured item of the source the batch's open run
  // counts, known by its source map. Counted with the run (what ProcessAlone would do for it),
  // `drop` set for an item without bytes, or false, and nothing done, for ProcessAlone to take.
  [[gnu::always_inline]] bool CountedWithRun(item::Item& it, item::BaseItem& base, bool& drop) {
    if (open_depth == 0) return false;
    OpenBatch& batch = open_batches[open_depth - 1];
    SourceNames& names = last_source;
    if (batch.owner != this || batch.run.source == nullptr || batch.run.source != names.map ||
        base.GetSchema() != item::Schema::kFQ || !Measured(base.DataType().Name)) {
      return false;
    }
    const Value* fq = base.FindFq();
    if (fq == nullptr || fq->AsMap() != names.map || names.payload.GroupName.empty()) return false;
    const int64_t bytes = it.SettledSize().RawBytes();
    const double lines = bytes != 0 ? 1 : 0;
    batch.run.Add(static_cast<double>(bytes), lines);
    if (bytes == 0) drop = StopEmpty();
    return true;
  }

  // Always true: the item is dropped.
  [[gnu::noinline]] bool StopEmpty() {
    logger_->Trace("%s has incoming item has 0 byte size, not sending it to rest of the pipeline",
                   name_);
    return true;
  }

  // Any item outside a run: measured alone, or the first of a new run. True when the item is
  // to be dropped.
  [[gnu::noinline]] bool ProcessAlone(item::Item& it, item::BaseItem* base) {
    const std::string& type = base != nullptr ? base->DataType().Name : it.DataType().Name;
    if (!Measured(type)) {
      unmeasured_.fetch_add(1, std::memory_order_relaxed);
      if (ShouldLog(type)) logger_->Error("Given item type: %s is not an input type", type);
      return false;
    }
    item::DefaultItem* di = base != nullptr ? base : AsDefault(it);
    std::unique_ptr<item::DefaultFQItem> view;
    if (di == nullptr) {
      view = factory_->NewDefaultFQItem(it);
      di = view.get();
    }
    SourceNames& names = NamesOf(*di, base != nullptr ? base : di->Base());
    if (names.payload.GroupName.empty()) {
      if (ShouldLog("")) logger_->Error("Item lacks short source name");
      return false;
    }
    const int64_t bytes = it.SettledSize().RawBytes();
    const double lines = bytes != 0 ? 1 : 0;
    OpenBatch* batch = open_depth > 0 && open_batches[open_depth - 1].owner == this
                           ? &open_batches[open_depth - 1]
                           : nullptr;
    if (batch != nullptr && Gather(*batch, names, static_cast<double>(bytes), lines)) {
      // counted with the run
    } else {
      // One payload for both reporters, the group name read once per source.
      AddToHistogramPayload& p = names.payload;
      p.Item = di;
      // One reading for both reporters, and for the whole of a batch.
      const WallTime now = batch != nullptr ? batch->now : clock_.Now();
      // The payload's metric name and attributes stay empty: only the value changes.
      p.MetricInfo.Value = static_cast<double>(bytes);
      p.HasAggregation = false;
      if (auto added = bytes_raw_.load(std::memory_order_acquire)
                           ->AddToHistogramAt(&p, now, names.bytes_group);
          !added) {
        logger_->Error("Failed to add incoming bytes, err: %v", added.error());
      }
      p.MetricInfo.Value = lines;
      p.HasAggregation = false;
      if (auto added = lines_raw_.load(std::memory_order_acquire)
                           ->AddToHistogramAt(&p, now, names.lines_group);
          !added) {
        logger_->Error("Failed to add incoming lines, err: %v", added.error());
      }
      p.Item = nullptr;
      metrics::promstats::AddIncomingStats(names.logical_source, lines, static_cast<double>(bytes));
    }
    return bytes == 0 && StopEmpty();
  }

  void BeginBatch() override {
    if (open_batches.size() == open_depth) open_batches.emplace_back();
    OpenBatch& batch = open_batches[open_depth++];
    batch.owner = this;
    batch.now = clock_.Now();
  }

  void EndBatch() override {
    if (open_depth == 0 || open_batches[open_depth - 1].owner != this) return;
    OpenBatch& batch = open_batches[--open_depth];
    Record(batch);
    batch.owner = nullptr;
  }

  // Both reporters flush here: their metric items go out on the event bus.
  void Flush(const Context&, item::Items items, bool) override {
    if (items.empty()) return;
    model::EventData e;
    e.Type = std::string(model::kIncomingStatsFlushedEvent);
    e.Payload = model::Payload(std::move(items));
    events_->Emit(e);
  }

  Result<void> Start(const Context& ctx) override {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return {};
    start_ctx_ = ctx;
    {
      std::lock_guard lock(reporter_mu_);
      for (const auto& r : {bytes_.load(), lines_.load()}) {
        health_->Register(r->Name(), r);
        r->Start(ctx);
      }
    }
    // The period is the interval at start; armed before the task runs.
    if (auto t = clock_.NewTicker(Duration(histogram_interval_.load())); t) {
      ticker_ = std::move(*t);
    }
    adjuster_ = runtime::StartTask(*logger_, name_ + "-interval", [this] { AdjustIntervals(); });
    subscriber_ = std::make_shared<Events>(weak_from_this(), name_);
    for (auto type : {model::kSourceAddedEvent, model::kSourceRemovedEvent}) {
      if (auto subscribed = events_->Subscribe(type, owner_, subscriber_); !subscribed) {
        logger_->WarnC(ctx, "Failed to subscribe for event: %s, err: %v", type, subscribed.error());
      }
    }
    logger_->Debug("%s started", name_);
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return {};
    cancel_();
    if (stopped_.Receive(ctx)) adjuster_.Join();
    {
      std::lock_guard lock(reporter_mu_);
      for (const auto& r : {bytes_.load(), lines_.load()}) {
        health_->Deregister(r->Name());
        r->Stop(ctx);
      }
    }
    if (subscriber_) {
      events_->Unsubscribe(model::kSourceAddedEvent, owner_, *subscriber_);
      events_->Unsubscribe(model::kSourceRemovedEvent, owner_, *subscriber_);
    }
    logger_->Debug("%s stopped", name_);
    return {};
  }

  void OnEvent(const model::EventData& e) {
    if (e.Type == model::kSourceAddedEvent) {
      const auto* added = e.Payload.As<model::SourceAddedPayload>();
      if (added == nullptr) return;
      AddSource(*added);
    } else if (e.Type == model::kSourceRemovedEvent) {
      const auto* def = e.Payload.As<model::SourceDef>();
      if (def == nullptr) return;
      const std::string group = def->ShortName();
      bytes_.load()->Remove(group);
      lines_.load()->Remove(group);
      logger_->Trace("Removed source: %s from incoming stats histograms in processor: %s", group,
                     name_);
    }
  }

 private:
  class Events final : public model::Subscriber {
   public:
    Events(std::weak_ptr<IncomingStats> owner, std::string name)
        : owner_(std::move(owner)), name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    void ProcessEvent(const model::EventData& e) override {
      if (auto owner = owner_.lock()) owner->OnEvent(e);
    }

   private:
    std::weak_ptr<IncomingStats> owner_;
    std::string name_;
  };

  std::pair<std::shared_ptr<Reporter>, std::shared_ptr<Reporter>> PrepareReporters(
      bool initial_report) {
    const Duration recording(histogram_interval_.load());
    auto make = [&](const char* suffix, const char* metric, const metrics::StatType& type) {
      auto builder = std::make_shared<IncomingHistogramBuilder>(rt_.run, metric, type, recording,
                                                                initial_report);
      // Flushed as an event: a flush that no subscriber would receive makes no item.
      auto received = [events = events_] {
        return events->Listened(model::kIncomingStatsFlushedEvent, "");
      };
      auto r = reporters::NewReporter(
          rt_.run, Sprintf("%s-%s", name_, suffix), reporter_interval_, builder,
          {reporters::WithAggregatorDisabled(), reporters::WithFlushReceived(received)});
      builder->reporter_name = r->Name();
      r->SetFlusher(this);
      return r;
    };
    auto bytes = make("incoming-bytes", "incoming_bytes", metrics::kSum);
    auto lines = make("incoming-lines", "incoming_lines", metrics::kCount);
    return {bytes, lines};
  }

  void AdjustIntervals() {
    if (Ticker* ticker = ticker_.get()) {
      RunEvery(own_ctx_, *ticker, [this] {
        const Duration current = ric_->ReportInterval();
        if (current > Duration::zero() && current.count() != histogram_interval_.load()) {
          histogram_interval_.store(current.count());
          ResetHistograms();
        }
      });
    }
    (void)stopped_.TrySend(true);
  }

  void ResetHistograms() {
    std::lock_guard lock(reporter_mu_);
    if (!running_.load()) return;
    logger_->DebugC(start_ctx_, "%s is resetting histograms due to interval adjustment", name_);
    auto [bytes, lines] = PrepareReporters(false);
    for (const auto& r : {bytes, lines}) {
      r->Start(start_ctx_);
      // The new reporters share the old ones' names: their health replaces the old entries.
      health_->Register(r->Name(), r);
    }
    auto old_bytes = bytes_.exchange(bytes);
    auto old_lines = lines_.exchange(lines);
    bytes_raw_.store(bytes.get(), std::memory_order_release);
    lines_raw_.store(lines.get(), std::memory_order_release);
    // A Process that read the old ones a moment ago may still be adding to them: they stay for
    // two more replacements (one interval check each, while a Process call takes microseconds).
    retired_.push_back(old_bytes);
    retired_.push_back(old_lines);
    if (retired_.size() > 4) retired_.erase(retired_.begin(), retired_.begin() + 2);
    for (const auto& old : {old_bytes, old_lines}) {
      // What the old histograms gathered is reported before they go: first what their last
      // regular roll-up left in the collectors (a forced roll-up would replace it), then the
      // forced roll-up of the interval begun.
      old->FlushMetrics();
      old->RollUpHistogram();
      old->Stop(start_ctx_);
    }
  }

  void AddSource(const model::SourceAddedPayload& added) {
    const model::SourceDef& def = added.SourceDef;
    std::string type;
    if (def.Type == "otlp") {
      if (def.DataType == item::type::kOTLPTrace || def.DataType == item::type::kOTLPLog ||
          def.DataType == item::type::kOTLPMetric) {
        type = def.DataType;
      }
    } else if (def.Type == "K8sEvent") {
      type = std::string(item::type::kK8sEvent);
    } else if (def.Type == "K8sTraffic") {
      type = "k8s_traffic";
    }
    TextMap::Entries attrs(added.Attributes.begin(), added.Attributes.end());
    TextMap attributes(std::move(attrs));
    ValueMap data;
    data.Set(item::key::kFq,
             Value(item::CreateFqMapFromSourceDef(def, runtime::GetHostIP(),
                                                  rt_.run->Settings().ConfigID, &attributes)));
    auto it = factory_->CreateDefaultFQItem({type}, nullptr, std::move(data));
    const std::string group(it->GetShortSourceName());
    {
      AddToHistogramPayload p{group, it.get(), MetricInfo{"", 0, {}}, false};
      if (auto r = bytes_.load()->AddToHistogram(&p); !r) {
        logger_->Warn(
            "Failed to create incoming bytes histogram for group name: %s in processor: %s, err: "
            "%v",
            group, name_, r.error());
      }
    }
    {
      AddToHistogramPayload p{group, it.get(), MetricInfo{"", 0, {}}, false};
      if (auto r = lines_.load()->AddToHistogram(&p); !r) {
        logger_->Warn(
            "Failed to create incoming lines histogram for group name: %s in processor: %s, err: "
            "%v",
            group, name_, r.error());
      }
    }
    logger_->Trace("Added source: %s to incoming stats histograms in processor: %s", group, name_);
  }

  // Counts the item's measurement with the batch's run of its source, starting the run when
  // the source's groups take values straight; false when the item is to be recorded alone.
  bool Gather(OpenBatch& batch, const SourceNames& names, double bytes, double lines) {
    SourceRun& run = batch.run;
    const ValueMap* source = names.map;
    if (source == nullptr || run.source != source) {
      Record(batch);
      if (source == nullptr) return false;
      run.bytes_group = bytes_raw_.load(std::memory_order_acquire)->HeldGroup(names.bytes_group);
      run.lines_group = lines_raw_.load(std::memory_order_acquire)->HeldGroup(names.lines_group);
      if (!run.bytes_group || !run.lines_group) {
        run.bytes_group.reset();
        run.lines_group.reset();
        return false;
      }
      run.source = source;
      run.source_ref = names.fq;
      run.logical_source = names.logical_source;
    }
    run.Add(bytes, lines);
    return true;
  }

  // Records what the batch's run gathered and ends the run.
  static void Record(OpenBatch& batch) {
    SourceRun& run = batch.run;
    if (run.source == nullptr) return;
    Reporter::RecordHeld(run.bytes_group, run.bytes, batch.now);
    Reporter::RecordHeld(run.lines_group, run.lines, batch.now);
    metrics::promstats::AddIncomingStats(run.logical_source, run.lines_total, run.bytes_total);
    run.source = nullptr;
    run.source_ref = Value();
    run.bytes_group.reset();
    run.lines_group.reset();
    run.bytes.clear();
    run.lines.clear();
    run.bytes_total = 0;
    run.lines_total = 0;
  }

  // At most one error line per key and period.
  bool ShouldLog(const std::string& key) {
    const WallTime now = clock_.Now();
    std::lock_guard lock(log_mu_);
    auto it = last_logged_.find(key);
    if (it != last_logged_.end() && now - it->second < kIncomingStatsErrorLogPeriod) return false;
    last_logged_[key] = now;
    return true;
  }

  // The names of the item's source: from this thread's last source when the item shares its
  // source map, read afresh (and kept) otherwise.
  // `base` is di.Base().
  static SourceNames& NamesOf(item::DefaultItem& di, item::BaseItem* base) {
    const Value* fq = nullptr;
    if (base != nullptr && base->GetSchema() == item::Schema::kFQ) {
      fq = base->Find(item::key::kFq);
    }
    SourceNames& names = last_source;
    const ValueMap* map = fq != nullptr ? fq->AsMap() : nullptr;
    if (map != nullptr && map == names.map) return names;
    names.fq = map != nullptr ? *fq : Value();
    names.map = names.fq.AsMap();
    names.payload.GroupName = std::string(di.GetShortSourceName());
    names.logical_source = std::string(di.GetLogicalSource());
    names.bytes_group = {};
    names.lines_group = {};
    return names;
  }

  IncomingStatsRuntime rt_;
  const std::string name_;
  const std::string owner_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<item::Factory> factory_;
  Clock& clock_;
  std::shared_ptr<model::MetricReportIntervalConfigurator> ric_;
  Duration reporter_interval_{0};
  std::atomic<Duration::rep> histogram_interval_{0};

  std::atomic<bool> running_{false};
  AtomicShared<Reporter> bytes_;
  AtomicShared<Reporter> lines_;
  // What Process reads: the reporters above, without a count; replaced ones are kept a while
  // (under reporter_mu_), so a Process that read one just before its replacement never finds it
  // freed.
  std::atomic<Reporter*> bytes_raw_{nullptr};
  std::atomic<Reporter*> lines_raw_{nullptr};
  std::vector<std::shared_ptr<Reporter>> retired_;
  std::mutex reporter_mu_;
  Context own_ctx_;
  CancelFunc cancel_;
  Context start_ctx_;
  Task adjuster_;
  std::unique_ptr<Ticker> ticker_;
  Channel<bool> stopped_{1};
  std::shared_ptr<Events> subscriber_;

  std::atomic<int64_t> unmeasured_{0};
  std::mutex log_mu_;
  std::map<std::string, WallTime> last_logged_;
};

}  // namespace

IncomingStatsRuntime IncomingStatsRuntime::From(const FlowServices& rt) {
  IncomingStatsRuntime out{reporters::RunReporterRuntime::From(rt), nullptr};
  if (rt.incoming_stats) out.report_interval = rt.incoming_stats->report_interval;
  return out;
}

Result<std::shared_ptr<Processor>> NewIncomingStatsProcessor(IncomingStatsRuntime runtime,
                                                             const std::string& owner) {
  if (!runtime.run) return Errorf("failed to craft incoming stats processor for: %s", owner);
  return std::shared_ptr<Processor>(std::make_shared<IncomingStats>(std::move(runtime), owner));
}

namespace {

Result<std::shared_ptr<Processor>> MakeIncomingStats(const IncomingStatsRuntime& runtime,
                                                     const config::v3::Node& node) {
  return NewIncomingStatsProcessor(runtime, node.Name);
}

}  // namespace

NodeType IncomingStatsNodeType() {
  return MakeNodeType("incoming_stats_processor", Kind::kProcessor, KeepNode, MakeIncomingStats)
      .Listed({.in = {"log"}, .out = {"log"}, .release = "beta", .not_visible = true})
      .EngineOnly();
}

}  // namespace fq::graph::processors
