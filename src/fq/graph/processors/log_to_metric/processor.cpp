/*
 * Counts the log lines that match a pattern, or records numbers captured from them, through
 * reporters that keep a histogram per group. NewProcessor validates the definition and makes one
 * builder and one reporter per dimension group, or a single pair when there are no groups; items
 * are taken between Start and Stop. Process reads an item as a log line and passes it to
 * ProcessPattern or ProcessDimensionGroups, while ProcessBatch handles plain patterns faster by
 * recording runs of lines from one source together. Builders, reporters, dimension groups and
 * value rules are matched by index, so their order must stay the same. Hits, misses and the last
 * error are gathered along the way for Health.
 */
#include "fq/graph/processors/log_to_metric/processor.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <typeinfo>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/item/typed.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/histogram/rule_layers.h"
#include "fq/model/records.h"

namespace fq::graph::processors::log_to_metric {
namespace {

// The payload of the last source a thread counted, for each of the last few processors that
// counted on it. Every item of a source shares one source map, and shared storage is never
// changed in place, so the same storage gives the same group name.
struct CachedSourcePayload {
  // The id of the owning processor; 0 marks a slot that is free or being refilled.
  uint64_t processor = 0;
  Value fq;  // holds the storage the group name was read from
  reporters::AddToHistogramPayload payload;
  reporters::Reporter::KnownGroup group;  // where the source's last value went
};
// The slots are searched one by one, so the number is kept small. A thread serving more processors
// than this replaces slots in turn: after slot 3 comes (3 + 1) % 4 = 0. An evicted processor just
// rebuilds its payload on its next line.
constexpr size_t kCachedSourcePayloads = 4;
thread_local std::array<CachedSourcePayload, kCachedSourcePayloads> cached_source_payloads;
thread_local size_t next_cached_source_payload = 0;

namespace hist = metrics::histogram;

constexpr std::string_view kNotRunning = "log-to-metric buffer processor is not in running state";

// Drops the item silently.
ProcessResult Dropped() {
  ProcessResult r;
  r.StopProcessing = true;
  return r;
}
// Drops the item; the buffer node logs the error.
ProcessResult Failed(fq::Error err) {
  ProcessResult r;
  r.Error = std::move(err);
  r.StopProcessing = true;
  return r;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::to_string(fmt::join(parts, sep));
}

// An expression that does not compile is reported with its text, so the faulty rule can be found
// from the error alone.
Result<std::shared_ptr<const expr::Manager>> NewExpressionManager(const std::string& name,
                                                                  const std::string& text) {
  auto m = expr::NewManager(name, text);
  if (!m) {
    auto cause =
        Errorf("failed to create expression manager for expression: %s, err: %v", text, m.error());
    return Errorf("failed to generate evaluator for expression: %s, err: %v", text, cause);
  }
  return std::shared_ptr<const expr::Manager>(std::move(*m));
}

// The group's value rule: its own text, else the first node rule of its numeric dimension.
Result<std::shared_ptr<const expr::Manager>> CraftValueAdjustment(
    const std::string& rule_name, const DimensionGroup& group,
    const std::vector<ValueAdjustmentRule>& node_rules) {
  // A null manager is a valid answer and means the value is recorded unchanged. Without a numeric
  // dimension the value is the constant 1, so there is nothing to adjust.
  if (group.NumericDimension.empty()) return nullptr;
  if (!group.ValueAdjustmentRule.empty()) {
    return NewExpressionManager(rule_name, group.ValueAdjustmentRule);
  }
  for (const auto& rule : node_rules) {
    if (rule.NumericDimension != group.NumericDimension) continue;
    // The first rule for the dimension decides even when its expression is empty: with rules
    // {latency, ""} and {latency, "x"}, the second is not consulted and the value stays as
    // captured.
    if (rule.Expression.empty()) return nullptr;
    return NewExpressionManager(rule_name, rule.Expression);
  }
  return nullptr;
}

// Fills a group's unset settings from the node. Zero and false stand for unset here, so a group
// cannot turn off a flag the node turns on, nor keep a zero tolerance when the node has another.
// `node_interval` is passed separately because it may be shorter than def.Interval.
DimensionGroup MergeGroup(const DimensionGroup& g, const OccurrenceProcessorDef& def,
                          Duration node_interval) {
  DimensionGroup m = g;
  if (m.Interval == Duration::zero()) m.Interval = node_interval;
  if (m.Retention == Duration::zero()) m.Retention = def.Retention;
  auto& a = m.AnomalySettings;
  const auto& d = def.AnomalySettings;
  if (a.AnomalyConfidencePeriod == Duration::zero()) {
    a.AnomalyConfidencePeriod = d.AnomalyConfidencePeriod;
  }
  if (a.AnomalyTolerance == 0.0) a.AnomalyTolerance = d.AnomalyTolerance;
  if (!a.SkipEmptyIntervals) a.SkipEmptyIntervals = d.SkipEmptyIntervals;
  if (!a.OnlyReportNonZero) a.OnlyReportNonZero = d.OnlyReportNonZero;
  if (a.AnomalyCoefficient == 0.0) a.AnomalyCoefficient = d.AnomalyCoefficient;
  if (!m.DimensionsAsAttributes) m.DimensionsAsAttributes = def.DimensionsAsAttributes;
  if (!m.EnableReportingInPrometheus) {
    m.EnableReportingInPrometheus = def.EnableReportingInPrometheus;
  }
  // The union of both lists without duplicates, the group's own first: {p99, avg} with the node's
  // {avg, sum} gives p99, avg, sum.
  std::set<std::string> seen;
  std::vector<std::string> stats;
  for (const auto* list : {&g.EnabledStats, &def.EnabledStats}) {
    for (const auto& s : *list) {
      if (seen.insert(s).second) stats.push_back(s);
    }
  }
  m.EnabledStats = std::move(stats);
  return m;
}

}  // namespace

// Makes the histogram of a reporter's new group.
struct Processor::HistBuilder final : reporters::HistogramBuilder {
  std::shared_ptr<const reporters::ReporterRuntime> runtime;
  std::string reporter_name;
  Duration interval{0};
  Duration retention{0};
  log_to_metric::AnomalySettings anomaly_settings;
  bool dimensions_as_attributes = false;
  bool enable_reporting_in_prometheus = false;
  std::vector<std::string> enabled_stats;
  std::vector<std::string> layer0_stats;
  std::vector<std::string> layer1_stats;
  hist::AggregateFn roll_up_fn = hist::AggregateFn::kSum;

  // Derived afresh from the builder's settings at each call. NewProcessor validates this same
  // result, so the layers it accepted are the ones Build later uses.
  std::vector<hist::LayerDef> LayerDefs() const {
    auto split = hist::SplitRuleStats(enabled_stats, layer0_stats, layer1_stats);
    return hist::RuleLayerDefs({.layer0 = std::move(split.layer0),
                                .layer1 = std::move(split.layer1),
                                .interval = interval,
                                .retention = retention,
                                .rollup = roll_up_fn,
                                .skip_empty_intervals = anomaly_settings.SkipEmptyIntervals,
                                .only_report_non_zero = anomaly_settings.OnlyReportNonZero,
                                .anomaly_tolerance = anomaly_settings.AnomalyTolerance,
                                .confidence_period = anomaly_settings.AnomalyConfidencePeriod,
                                .anomaly_coefficient = anomaly_settings.AnomalyCoefficient});
  }

  Result<reporters::BuiltHistogram> Build(item::Item& item, const reporters::MetricInfo& info,
                                          const std::string& group_name) override {
    // The collector is shared: the histogram gets it here, and the reporter receives it next to
    // the histogram in the result.
    auto sc = std::make_shared<hist::IntermediateCollector>();
    auto log = runtime->ItemFactory()->NewLogItem(item);
    if (!log) return Errorf("failed to cast default item to log item, err: %v", log.error());
    std::map<std::string, std::string> attrs;
    // User attributes that are not text, or whose key is also an internal field, are left out of
    // the histogram's attributes.
    const TextMap* fields = (*log)->GetInternalFieldsMap();
    for (const auto& [k, v] : (*log)->GetUserAttributes()) {
      auto text = v.AsText();
      if (!text || (fields != nullptr && fields->Contains(k))) continue;
      attrs[k] = std::string(*text);
    }
    std::vector<hist::Option> options;
    options.push_back(hist::WithReporterAndGroupName(reporter_name, group_name));
    options.push_back(hist::WithOwner(group_name));
    if (enable_reporting_in_prometheus) options.push_back(hist::WithReportingInPrometheus());
    // Added after the user attributes, so a dimension wins over a user attribute of the same key.
    if (dimensions_as_attributes) {
      for (const auto& [k, v] : info.Attributes) attrs[k] = v;
    }
    // This histogram mixes lines of many groups, so the values of the line that happened to create
    // it would be wrong for the rest. The keys stay and the values are replaced, which has to
    // happen after all attributes are in.
    if (group_name == kOtherGroup) {
      for (auto& [k, v] : attrs) v = std::string(kOtherGroup);
    }
    if (!attrs.empty()) options.push_back(hist::WithCustomAttrs(attrs));
    const std::string_view tag = (*log)->GetTag();
    const std::string_view logical_source = (*log)->GetLogicalSource();
    // The two are passed as a pair; if either is empty, neither is set.
    if (!tag.empty() && !logical_source.empty()) {
      options.push_back(
          hist::WithTagAndLogicalSource(std::string(tag), std::string(logical_source)));
    }
    auto h = hist::NewHistogram(*runtime, info.MetricName, LayerDefs(), sc, std::move(options));
    if (!h) return std::unexpected(h.error());
    return reporters::BuiltHistogram{std::move(*h), std::move(sc)};
  }
};

Result<std::shared_ptr<Processor>> NewProcessor(
    std::shared_ptr<const reporters::ReporterRuntime> runtime, std::string node_name,
    OccurrenceProcessorDef def, std::vector<Option> options) {
  // Both are dereferenced later without another check, so a missing one must fail here.
  if (!runtime) return Errorf("log-to-metric processor %s has no runtime", node_name);
  if (!def.Pattern) return Errorf("log-to-metric processor %s has no pattern", node_name);
  std::shared_ptr<Processor> p(new Processor());
  p->runtime_ = runtime;
  p->name_ = Sprintf("%s-log-to-metric-buffer", node_name);
  p->processor_name_ = node_name;
  p->health_mgr_ = runtime->GetHealthManager();
  p->logger_ = runtime->Logger();
  p->item_factory_ = runtime->ItemFactory();
  p->agent_mode_ = runtime->GetAgentMode();
  std::tie(p->ctx_, p->cancel_fn_) = WithCancel(Background());
  // A failed build returns with one or both counters still null, which is why the destructor tests
  // them before calling Stop.
  for (auto* counter : {&p->hit_counter_, &p->miss_counter_}) {
    const char* label = counter == &p->hit_counter_ ? "hit_count" : "miss_count";
    auto built = metrics::BuildCounter(*runtime, {p->name_, label})
                     .WithRate(metrics::kOneHour)
                     .WithClock(runtime->GetClock())
                     .Build();
    if (!built) return std::unexpected(built.error());
    *counter = std::move(*built);
  }
  p->hit_window_ = metrics::CountingWindow(*p->hit_counter_);

  auto group_by = GetGroupByExpressionForProcessorDef(p->name_, def.GroupBy);
  if (!group_by) return std::unexpected(group_by.error());
  p->group_by_expressions_ = std::move(*group_by);
  if (def.HistogramEvictionInterval != Duration::zero()) {
    p->reporter_opts_.push_back(
        reporters::WithHistogramEvictionInterval(def.HistogramEvictionInterval));
  }
  p->def_ = std::move(def);
  // Options run after def_ is in place and before anything is derived from it, so what they change
  // is seen by the builders and reporters below. Null options are skipped.
  for (const auto& option : options) {
    if (option) option(*p);
  }

  // Processor agents report partial results five times per interval.
  const bool processor_mode = p->agent_mode_ == model::kAgentModeProcessor;
  const OccurrenceProcessorDef& d = p->def_;
  // With an Interval of 60 s, a processor agent works with 12 s and other modes with 60 s.
  const Duration node_interval = processor_mode ? d.Interval / 5 : d.Interval;
  std::vector<std::shared_ptr<Processor::HistBuilder>> builders;
  auto make_builder = [&](Duration interval, Duration retention, const AnomalySettings& anomaly,
                          bool as_attrs, bool prometheus, const std::vector<std::string>& stats,
                          bool numeric) {
    auto b = std::make_shared<Processor::HistBuilder>();
    b->runtime = runtime;
    b->interval = interval;
    b->retention = retention;
    b->anomaly_settings = anomaly;
    b->dimensions_as_attributes = as_attrs;
    b->enable_reporting_in_prometheus = prometheus;
    b->enabled_stats = stats;
    // A captured number is worth describing by its extremes and average, and is rolled up by
    // average. A plain match has the value 1, so counting is enough and the roll-up is a sum.
    b->layer0_stats = numeric ? std::vector<std::string>{"min", "max", "avg", "count"}
                              : std::vector<std::string>{"count"};
    b->layer1_stats = {"anomaly1"};
    b->roll_up_fn = numeric ? hist::AggregateFn::kAvg : hist::AggregateFn::kSum;
    return b;
  };
  if (d.DimensionGroups.empty()) {
    builders.push_back(make_builder(node_interval, d.Retention, d.AnomalySettings,
                                    d.DimensionsAsAttributes, d.EnableReportingInPrometheus,
                                    d.EnabledStats, false));
  } else {
    for (size_t i = 0; i < p->def_.DimensionGroups.size(); ++i) {
      const DimensionGroup& group = p->def_.DimensionGroups[i];
      auto rule = CraftValueAdjustment(Sprintf("%s-dimension-group-%d", p->name_, i), group,
                                       p->def_.ValueAdjustmentRules);
      if (!rule) {
        return Errorf("failed to craft value adjustment from definition, err: %v", rule.error());
      }
      // Pushed even when null, so that rule j keeps belonging to dimension group j.
      p->value_adjustment_rules_.push_back(std::move(*rule));
      // Replaces the entry `group` refers to, so from here on `group` and `m` are the same merged
      // settings. The merged interval and flags, not the configured ones, go to the builder.
      p->def_.DimensionGroups[i] = MergeGroup(group, p->def_, node_interval);
      const DimensionGroup& m = p->def_.DimensionGroups[i];
      builders.push_back(make_builder(m.Interval, m.Retention, m.AnomalySettings,
                                      m.DimensionsAsAttributes, m.EnableReportingInPrometheus,
                                      m.EnabledStats, !m.NumericDimension.empty()));
    }
  }
  // A setting no histogram can run with fails the node now rather than every item later.
  for (size_t i = 0; i < builders.size(); ++i) {
    // Runs over all builders before the first reporter is made. Group numbers in the message start
    // at 1, so index 0 is reported as group no. 1.
    if (auto valid = hist::ValidateLayerDefs(builders[i]->LayerDefs()); !valid) {
      if (d.DimensionGroups.empty()) {
        return Errorf("invalid interval: %v or retention: %v, err: %v",
                      FormatDuration(builders[i]->interval), FormatDuration(builders[i]->retention),
                      valid.error());
      }
      return Errorf("invalid interval: %v or retention: %v of dimension group no. %d, err: %v",
                    FormatDuration(builders[i]->interval), FormatDuration(builders[i]->retention),
                    i + 1, valid.error());
    }
  }
  for (size_t i = 0; i < builders.size(); ++i) {
    auto reporter = reporters::NewReporter(runtime, Sprintf("%s-%d", p->name_, i), kCheckInterval,
                                           builders[i], p->reporter_opts_);
    // Held through a pointer because the reporter keeps the flusher's address: the vector may move
    // its elements as it grows, but the flusher stays where it is.
    p->no_op_flushers_.push_back(std::make_unique<NoOpFlush>(node_name, p->logger_));
    reporter->SetFlusher(p->no_op_flushers_.back().get());
    // The builder is handed to the reporter before the reporter's name is known, so the name is
    // filled in afterwards. It has to be there before the first item, since Build puts it into the
    // histogram's options.
    builders[i]->reporter_name = reporter->Name();
    p->reporters_.push_back(std::move(reporter));
  }
  p->builders_ = std::move(builders);
  return p;
}

// An index past the last builder gives an empty list.
std::vector<metrics::histogram::LayerDef> Processor::LayerDefs(size_t i) const {
  if (i >= builders_.size()) return {};
  return builders_[i]->LayerDefs();
}

Processor::~Processor() {
  // The reporters hold the flushers this processor owns: they must not outlive it running.
  if (hit_counter_ && miss_counter_) Stop(Background());
  // Stop returns early for a processor that was never started, and construction may fail before
  // the counters exist; the context is still cancelled here in both cases.
  if (cancel_fn_) cancel_fn_();
}

std::string Processor::BaseMetricName() const {
  return def_.GeneratedMetricName.empty() ? processor_name_ : def_.GeneratedMetricName;
}

// Counts the miss itself, so a caller that uses Track must not call Miss for the same item.
void Processor::Track(const fq::Error& err) {
  Miss();
  last_err_.Store(err);
}

// Returns this thread's ready payload for the line's source, or null when the group name cannot be
// taken from the source alone: with group-by expressions it may differ from line to line. `group`
// and `source` are set only on success. The result points into the thread's cache, so it must not
// go to another thread, and it changes when this processor meets another source.
reporters::AddToHistogramPayload* Processor::SourcePayload(item::LogItem& log,
                                                           reporters::Reporter::KnownGroup*& group,
                                                           const void** source) const {
  if (!group_by_expressions_.empty() || log.GetSchema() != item::Schema::kFQ) return nullptr;
  const Value* fq = log.Find(item::key::kFq);
  if (fq == nullptr || fq->AsMap() == nullptr) return nullptr;
  CachedSourcePayload* slot = nullptr;
  for (auto& c : cached_source_payloads) {
    if (c.processor == id_) slot = &c;
  }
  if (slot == nullptr) {
    slot = &cached_source_payloads[next_cached_source_payload];
    next_cached_source_payload = (next_cached_source_payload + 1) % kCachedSourcePayloads;
    slot->processor = 0;
  }
  CachedSourcePayload& c = *slot;
  // The maps are compared by address, not by content. That works because the slot holds a share of
  // the storage: while it does, the address cannot be reused for another source's map.
  if (c.processor != id_ || c.fq.AsMap() != fq->AsMap()) {
    c.processor = id_;
    c.fq = *fq;
    c.payload = reporters::AddToHistogramPayload{
        GetGroupName(log).first, nullptr,
        reporters::MetricInfo{
            BaseMetricName(), 1, {{"__metric_category", std::string(kMetricCategoryL2M)}}},
        false};
    // The remembered group belonged to the previous source; keeping it would send the new source's
    // values there.
    c.group = {};
  }
  group = &c.group;
  if (source != nullptr) *source = c.fq.AsMap();
  return &c.payload;
}

// Returns the group name and whether it was formed by group-by keys. With base "checkout" and keys
// "eu" and "web" the answer is "eu|web" and true; keys that join to exactly "checkout" give false.
// No keys at all fall back to the base name, which is the logical source on processor and
// aggregator agents and the item's group name elsewhere.
std::pair<std::string, bool> Processor::GetGroupName(item::LogItem& log) const {
  const bool remote =
      agent_mode_ == model::kAgentModeProcessor || agent_mode_ == model::kAgentModeAggregator;
  std::string base(remote ? log.GetLogicalSource() : log.GetGroupName());
  if (!group_by_expressions_.empty()) {
    auto keys = GetGroupByKeys(group_by_expressions_, log);
    if (!keys.empty()) {
      std::string name = Join(keys, "|");
      const bool aggregated = name != base;
      return {std::move(name), aggregated};
    }
  }
  return {std::move(base), false};
}

// Tells whether a line must go to the "other" group instead of its own. With a limit of 10, new
// groups are free up to 9 histograms; the tenth place goes to "other" if it has none yet, else to
// the new group. From 10 on new groups are turned away, while groups already present keep
// receiving values. With a limit of 1 the first group already goes to "other".
bool Processor::LimitApplies(const reporters::Reporter& reporter, const std::string& group) const {
  const int64_t m = def_.MaxHistogramsAllowed;
  if (m <= 0) return false;
  const int64_t c = reporter.HistogramCount();
  if (c < m - 1) return false;
  if (reporter.HasGroupName(group)) return false;
  // The last free place goes to a new group once "other" holds one of its own.
  if (c == m - 1 && reporter.HasGroupName(std::string(kOtherGroup))) return false;
  return true;
}

// Returns the item itself as a log line, or null when it has to be read through a view made by the
// factory. The result is not owned and lives as long as the item.
item::LogItem* Processor::InPlace(item::Item& item) const {
  if (item.DataType().Name != item::type::kLog || item_factory_->Schema() != item::kSchemaFQ) {
    return nullptr;
  }
  item::BaseItem* base = item.Base();
  if (base == nullptr) return nullptr;
  // Most lines are plain log items, told by their type alone; others are searched for.
  auto* log = typeid(*base) == typeid(item::LogItem) ? static_cast<item::LogItem*>(base)
                                                     : dynamic_cast<item::LogItem*>(base);
  return log != nullptr && log->GetSchema() == item::Schema::kFQ ? log : nullptr;
}

ProcessResult Processor::Process(const Context&, item::Item& item) {
  // StopProcessing is not set here, unlike in Failed, so the error is reported without asking to
  // drop the item.
  if (!is_running_.load(std::memory_order_acquire)) {
    Miss();
    ProcessResult r;
    r.Error = fq::Error(std::string(kNotRunning));
    return r;
  }
  // A log item of the factory's schema (or the decorator around one) is read in place: its log
  // view would share every part of it.
  item::LogItem* log = InPlace(item);
  // Owns the view until the call ends; `log` may point into it.
  std::unique_ptr<item::LogItem> view;
  if (log == nullptr) {
    auto made = item_factory_->NewLogItem(item);
    if (!made) return Dropped();
    view = std::move(*made);
    log = view.get();
  }
  auto raw = log->GetRaw();
  if (!raw) {
    Miss();
    return Failed(fq::Error("failed to get raw data"));
  }
  if (!def_.DimensionGroups.empty()) return ProcessDimensionGroups(*log, *raw);
  return ProcessPattern(*log, *raw);
}

// Needs no captures, so it asks just whether the line matches. A line that does not is a miss and
// is dropped without an error.
ProcessResult Processor::ProcessPattern(item::LogItem& log, std::string_view raw) {
  if (!def_.Pattern->Match(raw)) {
    Miss();
    return Dropped();
  }
  return RecordMatch(log, std::nullopt);
}

// Records one matching line with the value 1 in the first reporter. ProcessBatch passes its own
// clock reading as `now`; Process passes none. A full reporter takes the longer path below, which
// builds a separate payload, so the cached one never has its group name replaced by "other".
ProcessResult Processor::RecordMatch(item::LogItem& log, std::optional<WallTime> now) {
  if (!reporters_.empty()) {
    reporters::Reporter& reporter = *reporters_.front();
    // A source already met: its payload as made for its first line, the value 1 again.
    reporters::Reporter::KnownGroup* group = nullptr;
    if (auto* p = SourcePayload(log, group);
        p != nullptr && !LimitApplies(reporter, p->GroupName)) {
      // The cached payload outlives this call, so the fields a previous use may have changed are
      // set again.
      p->Item = &log;
      p->MetricInfo.Value = 1;
      p->HasAggregation = false;
      auto added =
          now ? reporter.AddToHistogramAt(p, *now, *group) : reporter.AddToHistogram(p, *group);
      // Cleared on success and failure alike: the line may be gone before the payload is used
      // again.
      p->Item = nullptr;
      if (!added) {
        Track(added.error());
        return Failed(added.error());
      }
      Hit();
      return {};
    }
  }
  reporters::MetricInfo info{
      BaseMetricName(), 1, {{"__metric_category", std::string(kMetricCategoryL2M)}}};
  if (reporters_.empty()) {
    fq::Error err("failed to find reporter corresponding to pattern");
    Track(err);
    return Failed(err);
  }
  auto& reporter = *reporters_.front();
  auto [group, aggregated] = GetGroupName(log);
  const bool limited = LimitApplies(reporter, group);
  // A line sent to "other" is marked as aggregated, because that group does not stand for the
  // line's own source.
  reporters::AddToHistogramPayload payload{limited ? std::string(kOtherGroup) : group, &log,
                                           std::move(info), aggregated || limited};
  auto added = now ? reporter.AddToHistogramAt(&payload, *now) : reporter.AddToHistogram(&payload);
  if (!added) {
    Track(added.error());
    return Failed(added.error());
  }
  Hit();
  return {};
}

// Returns false, with nothing recorded, when the caller must pass the items to Process one by one;
// true means the whole batch was handled. Errors are appended to `failed`, while lines that merely
// do not match are just counted as misses.
bool Processor::ProcessBatch(const Context& ctx, item::ItemSpan items,
                             std::vector<fq::Error>& failed) {
  // Dimension groups and a stopped processor's answers stay with Process.
  if (!is_running_.load(std::memory_order_acquire) || !def_.DimensionGroups.empty() ||
      reporters_.empty()) {
    return false;
  }
  reporters::Reporter& reporter = *reporters_.front();
  // One clock reading for the batch: its groups' last use.
  const WallTime now = runtime_->GetClock().Now();
  // The run being gathered: consecutive matching lines of one source whose group takes its
  // values straight (Reporter::HeldGroup), recorded in one step when the run ends.
  std::shared_ptr<void> held;
  // These two identify the open run and are null when there is none. They are compared as
  // addresses: the payload slot is reused for the next source, so the source has to be checked as
  // well.
  const reporters::AddToHistogramPayload* run_payload = nullptr;
  const void* run_source = nullptr;
  size_t run_lines = 0;
  thread_local std::vector<double> ones;
  auto record = [&] {
    // Three gathered lines become the values {1, 1, 1} and three hits. With no open run nothing is
    // recorded, so this may be called at any point. The state is cleared either way, which lets go
    // of the held group.
    if (run_lines > 0) {
      ones.assign(run_lines, 1.0);
      reporters::Reporter::RecordHeld(held, ones, now);
      Hits(static_cast<int64_t>(run_lines));
    }
    held.reset();
    run_payload = nullptr;
    run_source = nullptr;
    run_lines = 0;
  };
  auto note = [&](ProcessResult r) {
    if (r.StopProcessing && r.Error && !r.ErrorLogged) failed.push_back(std::move(*r.Error));
  };
  for (item::Item* it : items) {
    if (it == nullptr) continue;
    item::LogItem* log = InPlace(*it);
    if (log == nullptr) {
      // A line read through a view of its own goes alone, after the lines before it.
      record();
      note(Process(ctx, *it));
      continue;
    }
    auto raw = log->GetRaw();
    if (!raw) {
      Miss();
      failed.emplace_back("failed to get raw data");
      continue;
    }
    // A miss does not end the run: it records nothing, so matching lines on both sides of it can
    // still be recorded together.
    if (!def_.Pattern->Match(*raw)) {
      Miss();
      continue;
    }
    // A line of the run's source (its source map's storage, which the source's payload holds):
    // what SourcePayload would answer, without looking for the payload.
    if (run_payload != nullptr) {
      const Value* fq = log->Find(item::key::kFq);
      if (fq != nullptr && fq->AsMap() == run_source) {
        ++run_lines;
        continue;
      }
    }
    reporters::Reporter::KnownGroup* group = nullptr;
    const void* source = nullptr;
    auto* p = SourcePayload(*log, group, &source);
    // The run's source again: its group is there (it took the run's first line), so no limit
    // applies to it.
    if (p != nullptr && p == run_payload && source == run_source) {
      ++run_lines;
      continue;
    }
    // The line belongs to another source or has no cached payload, so the open run is closed
    // before this line is recorded, which keeps values in the order of the lines.
    record();
    if (p != nullptr && !LimitApplies(reporter, p->GroupName)) {
      // Without a held group the line goes through RecordMatch below, which uses the same cached
      // KnownGroup, and a later line of the source can try again.
      if (auto h = reporter.HeldGroup(*group)) {
        held = std::move(h);
        run_payload = p;
        run_source = source;
        run_lines = 1;
        continue;
      }
    }
    note(RecordMatch(*log, now));
  }
  // Records the run still open at the end of the batch; without it those lines would be lost.
  record();
  return true;
}

// Records one line in every dimension group's reporter. A value that cannot be read skips its own
// group and the rest go on, but the item still ends as one miss with the collected errors. An
// error from a reporter ends the item at once, and the groups after it get nothing.
ProcessResult Processor::ProcessDimensionGroups(item::LogItem& log, std::string_view raw) {
  const auto matches = def_.Pattern->FindSubmatch(raw);
  if (matches.empty()) {
    Miss();
    return Dropped();
  }
  const auto names = def_.Pattern->SubexpNames();
  std::map<std::string, std::string, std::less<>> captures;
  // Index 0 is the whole match, so the captures begin at 1. An unnamed first capture is kept under
  // the empty name and later unnamed ones are ignored; of two captures with the same name the last
  // one stays.
  for (size_t i = 1; i < matches.size(); ++i) {
    const std::string name = i < names.size() ? names[i] : std::string();
    if (i > 1 && name.empty()) continue;
    captures[name] = std::string(matches[i]);
  }
  auto [group, aggregated] = GetGroupName(log);
  multierr::Error errs;
  for (size_t j = 0; j < def_.DimensionGroups.size(); ++j) {
    const DimensionGroup& dg = def_.DimensionGroups[j];
    auto& reporter = *reporters_[j];
    // The measured value.
    double value = 1;
    if (!dg.NumericDimension.empty()) {
      auto it = captures.find(dg.NumericDimension);
      Result<double> v =
          it == captures.end()
              ? Result<double>(Errorf("failed to find dimension: %s", dg.NumericDimension))
              : expr::ParseFloatText(it->second);
      // A missing dimension already has its own error; only text that was captured but is no
      // number gets this one.
      if (it != captures.end() && !v) {
        v = Errorf("failed to cast %q into float, err: %v", it->second, v.error());
      }
      if (v && value_adjustment_rules_[j]) {
        // The rule sees the captured number as `value`: a rule that halves it turns 8 into 4, and
        // 4 is recorded.
        const auto& rule = *value_adjustment_rules_[j];
        auto adjusted = rule.EvalToFloat64(Value(ValueMap{{"value", Value::Float64(*v)}}));
        v = adjusted ? adjusted
                     : Result<double>(Errorf("failed to evaluate expression: %s, err: %v",
                                             rule.Expression(), adjusted.error()));
      }
      if (!v) {
        errs.Append(Errorf("failed to get metric value for dimension group no. %d, err: %v", j + 1,
                           v.error()));
        continue;
      }
      value = *v;
    }
    std::vector<std::string> pairs;
    std::vector<std::pair<std::string, std::string>> dims;
    // Dimensions the pattern did not capture are left out of the key, the name and the attributes.
    for (const auto& d : dg.Dimensions) {
      auto it = captures.find(d);
      if (it == captures.end()) continue;
      pairs.push_back(d);
      pairs.push_back(it->second);
      dims.emplace_back(d, it->second);
    }
    const std::string key = Join(pairs, "_");
    // For group "checkout" with level=error and code=500, the key is "level_error_code_500" and
    // the histogram's group "checkout|level_error_code_500". Each combination of values thus
    // counts towards the histogram limit.
    const std::string group_key = Sprintf("%s|%s", group, key);
    const bool limited = LimitApplies(reporter, group_key);
    reporters::MetricInfo info{
        BaseMetricName(), value, {{"__metric_category", std::string(kMetricCategoryL2M)}}};
    // The dimensions go either into the attributes or into the metric name. As attributes, a
    // metric "errors" with numeric dimension "latency" and suffix "raw" is named
    // "errors_latency_raw"; otherwise the friendly form of the key comes right after "errors",
    // unless it is empty.
    if (dg.DimensionsAsAttributes) {
      for (auto& [k, v] : dims) info.Attributes[k] = v;
    } else if (auto friendly = metrics::ToMetricFriendlyName(key); !friendly.empty()) {
      info.MetricName = Sprintf("%s_%s", info.MetricName, friendly);
    }
    if (!dg.NumericDimension.empty()) {
      info.MetricName = Sprintf("%s_%s", info.MetricName, dg.NumericDimension);
    }
    if (!dg.CustomSuffix.empty())
      info.MetricName = Sprintf("%s_%s", info.MetricName, dg.CustomSuffix);
    reporters::AddToHistogramPayload payload{limited ? std::string(kOtherGroup) : group_key, &log,
                                             std::move(info), aggregated || limited};
    if (auto added = reporter.AddToHistogram(&payload); !added) {
      Track(added.error());
      return Failed(added.error());
    }
  }
  if (auto err = errs.ErrorOrNil()) {
    Track(*err);
    return Failed(*err);
  }
  Hit();
  return {};
}

// Replaces the no-op flusher each reporter got in NewProcessor.
void Processor::SetFlusher(Flusher* flusher) {
  for (auto& r : reporters_) r->SetFlusher(flusher);
}

Result<void> Processor::Start(const Context& ctx) {
  bool expected = false;
  // The exchange lets one caller through, so starting twice does not register or start the
  // reporters again.
  if (!is_running_.compare_exchange_strong(expected, true)) return {};
  for (auto& r : reporters_) {
    health_mgr_->Register(r->Name(), r);
    r->Start(ctx);
  }
  logger_->Debug("%s started", name_);
  return {};
}

Result<void> Processor::Stop(const Context& ctx) {
  bool expected = true;
  // The flag drops first, so new calls to Process are refused before the reporters stop. A second
  // Stop, including the destructor's, returns here without touching the reporters or counters.
  if (!is_running_.compare_exchange_strong(expected, false)) return {};
  cancel_fn_();
  for (auto& r : reporters_) {
    health_mgr_->Deregister(r->Name());
    r->Stop(ctx);
  }
  hit_counter_->Stop();
  miss_counter_->Stop();
  logger_->Debug("%s stopped", name_);
  return {};
}

// Reads the flag, the last error and the counters one after the other, so while items are flowing
// the figures may be slightly apart.
fq::Health Processor::Health() {
  const bool running = is_running_.load(std::memory_order_acquire);
  fq::Health h;
  h.Status = std::string(running ? kHealthOK : kHealthNOK);
  h.Metrics.Set("running", running);
  h.Metrics.Set("component", std::string(kComponent));
  auto last = last_err_.Load();
  h.Metrics.Set("last_error", last ? last->message() : std::string("<nil>"));
  const double hits = hit_counter_->Get();
  const double misses = miss_counter_->Get();
  // A failed item counts as one miss, so it is part of this sum too.
  h.Metrics.Set("num_logs_processed_count", hits + misses);
  h.Metrics.Set("histogram_limit", Value::Int64(def_.MaxHistogramsAllowed));
  h.Metrics.Set(hit_counter_->Label(), hits);
  h.Metrics.Set(miss_counter_->Label(), misses);
  for (size_t i = 0; i < reporters_.size(); ++i) {
    h.Metrics.Set(Sprintf("reporter_%d_histogram_count", i),
                  Value::Int64(reporters_[i]->HistogramCount()));
  }
  return h;
}

}  // namespace fq::graph::processors::log_to_metric
