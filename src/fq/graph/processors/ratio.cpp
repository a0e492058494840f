/*
 * Counts, per group, the log lines that match a success and a failure pattern, and turns the two
 * counts into a failure ratio. Process picks the group and records 1 for each pattern that matches
 * in a reporter, whose builder gives both counts of a group one shared multi-histogram. The
 * reporter later flushes the counts back into the same processor, which sorts them by group,
 * reduces them to a ratio metric and hands that to the node's flusher. Lines are counted only
 * between Start and Stop. The remaining functions turn a node's settings into a definition and
 * describe the node type.
 */
#include "fq/graph/processors/ratio.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/processors/counters.h"
#include "fq/graph/processors/group_by.h"
#include "fq/item/typed.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/histogram/multi_histogram.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/runtime/env.h"

namespace fq::graph::processors {
namespace {

namespace hist = metrics::histogram;
using reporters::AddToHistogramPayload;
using reporters::BuiltHistogram;
using reporters::MetricInfo;

// The reporter keeps one histogram per group and metric: its group key is the ratio group, this
// separator and the metric's name. The ratio group also travels with each statistic as an
// internal attribute, so the flushed counts of one group can be brought together again.
constexpr char kKeySeparator = '\x1f';
constexpr std::string_view kRatioGroupKey = "__ratio_group";
constexpr Duration kRatioCheckInterval = std::chrono::seconds(5);

// Cuts at the last separator, because the group's text can come from the log and may hold one
// itself, while the metric name is always last. This needs metric names without the separator; a
// key with none comes back whole.
std::string RatioGroupOf(const std::string& reporter_key) {
  return reporter_key.substr(0, reporter_key.rfind(kKeySeparator));
}

// One multi-histogram per ratio group, with a success and a failure child that roll up on one
// shared tick, so a group's two counts always reach the same flush. The reporter keeps one
// entry per group and metric; both entries of a group view the same multi-histogram and share
// its collector, and the multi-histogram stops when the last of them does.
struct SharedMulti {
  // Guards refs, stopped and the started and stopped flags of the views. The multi-histogram and
  // the collector are set before the record is shared, so the views reach them without this lock
  // when they add data.
  std::mutex mu;
  std::shared_ptr<hist::MultiHistogram> multi;
  std::shared_ptr<hist::StatCollector> collector;
  // Views that have started and not yet stopped. Building a view does not count; its Start does.
  int refs = 0;
  // Set once and never cleared: a stopped multi-histogram is not started again, and Build makes a
  // new one for the group.
  bool stopped = false;
};

class ChildView final : public hist::Histogram {
 public:
  ChildView(std::shared_ptr<SharedMulti> shared, std::string prefix)
      : shared_(std::move(shared)), prefix_(std::move(prefix)) {}
  std::string Name() const override { return prefix_; }
  Result<void> Start(const Context& ctx) override {
    std::lock_guard lock(shared_->mu);
    if (started_) return Ok();
    started_ = true;
    if (shared_->refs++ == 0) return shared_->multi->Start(ctx);
    return Ok();
  }
  // Each view gives back its reference once, and only if it took one in Start. With both views
  // started refs is 2: the first Stop brings it to 1 and leaves the other metric running, the
  // second brings it to 0 and stops the multi-histogram.
  Result<void> Stop(const Context& deadline) override {
    std::lock_guard lock(shared_->mu);
    if (!started_ || stopped_) return Ok();
    stopped_ = true;
    if (--shared_->refs > 0) return Ok();
    shared_->stopped = true;
    return shared_->multi->Stop(deadline);
  }
  fq::Health Health() override { return shared_->multi->Health(); }
  void AddBatch(const std::map<std::string, float>& stats,
                std::shared_ptr<const DDSketch> sketch) override {
    shared_->multi->AddBatch(prefix_, stats, std::move(sketch));
  }
  void RecordValue(double value) override { shared_->multi->RecordValue(prefix_, value); }
  void Rollup(bool force) override { shared_->multi->Rollup(force); }

 private:
  std::shared_ptr<SharedMulti> shared_;
  std::string prefix_;
  bool started_ = false;
  bool stopped_ = false;
};

class RatioHistogramBuilder final : public reporters::HistogramBuilder {
 public:
  RatioHistogramBuilder(std::shared_ptr<const reporters::RunReporterRuntime> rt,
                        const RatioProcessorDef& def, std::string hist_name, Duration interval,
                        std::string success_metric_name, std::string failure_metric_name)
      : rt_(std::move(rt)),
        hist_name_(std::move(hist_name)),
        interval_(interval),
        retention_(def.Retention),
        anomaly_(def.AnomalySettings),
        prometheus_(def.EnableReportingInPrometheus),
        success_metric_name_(std::move(success_metric_name)),
        failure_metric_name_(std::move(failure_metric_name)) {}

  // Filled in by the RatioProcessor constructor after the reporter exists, since the reporter
  // takes this builder and its name is known only then. It must be set before the first Build,
  // because MakeMulti copies it into the options of both children.
  std::string reporter_name;

  // Called under the reporter's group lock, so calls never overlap.
  Result<BuiltHistogram> Build(item::Item& it, const MetricInfo& info,
                               const std::string& reporter_key) override {
    const std::string group = RatioGroupOf(reporter_key);
    // The slot is a weak pointer, so the map does not keep a group's multi-histogram alive; only
    // the views do. The second metric of a group finds the record the first one made.
    auto& slot = groups_[group];
    std::shared_ptr<SharedMulti> shared = slot.lock();
    bool fresh = !shared;
    // A pointer that still locks is not enough: a view held elsewhere can keep a stopped
    // multi-histogram alive. The flag is read under the lock because Stop writes it from another
    // view.
    if (shared) {
      std::lock_guard lock(shared->mu);
      fresh = shared->stopped;
    }
    if (fresh) {
      auto made = MakeMulti(it, group);
      if (!made) return std::unexpected(made.error());
      shared = *made;
      slot = shared;
    }
    return BuiltHistogram{std::make_shared<ChildView>(shared, info.MetricName), shared->collector};
  }

 private:
  Result<std::shared_ptr<SharedMulti>> MakeMulti(item::Item& it, const std::string& group) {
    auto log = rt_->ItemFactory()->NewLogItem(it);
    if (!log) return Errorf("failed to cast default item to log item, err: %v", log.error());
    std::map<std::string, std::string> attrs;
    // The attributes come from the item that first needs this multi-histogram and then stay with
    // it. Those that are also internal fields, or are not text, are left out.
    const TextMap* fields = (*log)->GetInternalFieldsMap();
    for (const auto& [k, v] : (*log)->GetUserAttributes()) {
      auto text = v.AsText();
      if (!text || (fields && fields->Contains(k))) continue;
      // The "other" group mixes lines of many groups, so the values of the first line would label
      // it wrongly; the keys stay and each value becomes "other".
      attrs[k] = group == "other" ? std::string("other") : std::string(*text);
    }
    std::vector<hist::Option> options{hist::WithOwner(std::string((*log)->GetGroupName()))};
    if (prometheus_) options.push_back(hist::WithReportingInPrometheus());
    if (!attrs.empty()) options.push_back(hist::WithCustomAttrs(attrs));
    std::string tag((*log)->GetTag());
    std::string logical_source((*log)->GetLogicalSource());
    if (!tag.empty() && !logical_source.empty()) {
      options.push_back(hist::WithTagAndLogicalSource(tag, logical_source));
    }
    hist::LayerDef raw;
    raw.Resolution = Duration(0);
    // Raw counts must outlast the interval they are summed over, so they are kept two seconds
    // longer: an interval of 60 s gives 62 s.
    raw.Retention = interval_ + std::chrono::seconds(2);
    raw.EnabledStats = {metrics::kCount};
    raw.OnlyReportNonZero = anomaly_.OnlyReportNonZero;
    hist::LayerDef upper;
    upper.Resolution = interval_;
    // The upper layer adds up the raw counts of one interval; both children use the same interval,
    // so their sums cover the same span and can be divided by each other.
    upper.RollupFn = hist::AggregateFn::kSum;
    upper.SkipRollupWhenNoData = anomaly_.SkipEmptyIntervals;
    upper.OnlyReportNonZero = anomaly_.OnlyReportNonZero;
    upper.Retention = retention_;
    upper.EnabledStats = {metrics::StatType("anomaly1"), metrics::StatType("anomaly2")};
    upper.AnomalyTolerance = anomaly_.AnomalyTolerance;
    upper.ConfidencePeriod = anomaly_.AnomalyConfidencePeriod;
    upper.AnomalyCoefficient = anomaly_.AnomalyCoefficient;
    // Each count reaches the aggregator under its reporter group ("<group><sep><metric>"), the
    // key its bundle is upserted with.
    auto child_options = [&](const std::string& metric) {
      auto o = options;
      o.push_back(hist::WithReporterAndGroupName(reporter_name, group + kKeySeparator + metric));
      return o;
    };
    std::vector<hist::ChildDef> children{
        {success_metric_name_, {raw, upper}, child_options(success_metric_name_)},
        {failure_metric_name_, {raw, upper}, child_options(failure_metric_name_)}};
    auto shared = std::make_shared<SharedMulti>();
    shared->collector = std::make_shared<hist::IntermediateCollector>();
    // The group travels with every statistic, so its counts can be brought together at flush.
    auto multi = hist::NewMultiHistogram(*rt_, hist_name_, std::move(children), shared->collector,
                                         {hist::KeyVal{std::string(kRatioGroupKey), group}});
    if (!multi) return std::unexpected(multi.error());
    shared->multi = std::shared_ptr<hist::MultiHistogram>(std::move(*multi));
    return shared;
  }

  std::shared_ptr<const reporters::RunReporterRuntime> rt_;
  std::string hist_name_;
  Duration interval_;
  Duration retention_;
  RatioAnomalySettings anomaly_;
  bool prometheus_;
  std::string success_metric_name_;
  std::string failure_metric_name_;
  std::map<std::string, std::weak_ptr<SharedMulti>> groups_;
};

// Plays two parts: to the node it is the buffer that takes lines in, to the reporter it is the
// flusher that takes the counts back. Process may run on several tasks at once, so what changes
// after construction is atomic, under its own mutex, or kept by the reporter and the counters.
class RatioProcessor final : public BufferProcessor, public Flusher {
 public:
  RatioProcessor(std::shared_ptr<const reporters::RunReporterRuntime> rt,
                 const std::string& node_name, RatioProcessorDef def, GroupByManagers gb)
      : rt_(std::move(rt)),
        name_(Sprintf("%s-ratio-buffer", node_name)),
        def_(std::move(def)),
        base_(def_.MetricName.empty() ? node_name : def_.MetricName),
        failure_metric_name_(Sprintf("%s_failure", base_)),
        success_metric_name_(Sprintf("%s_success", base_)),
        group_by_(std::move(gb)),
        agent_mode_(rt_->GetAgentMode()),
        metric_processor_(base_, rt_->ItemFactory()),
        hit_(HourCounter(rt_->GetTag(), rt_->GetClock(), name_, "hit_count")),
        miss_(HourCounter(rt_->GetTag(), rt_->GetClock(), name_, "miss_count")) {
    Duration interval = def_.Interval;
    // In this agent mode the counts are rolled up five times as often: 60 s becomes 12 s.
    // Retention stays as configured.
    if (agent_mode_ == model::kAgentModeProcessor) interval /= 5;
    auto builder = std::make_shared<RatioHistogramBuilder>(
        rt_, def_, Sprintf("%s-multi-histogram", node_name), interval, success_metric_name_,
        failure_metric_name_);
    std::vector<reporters::ReporterOption> options{reporters::WithRatioMember()};
    // Zero means that no interval was given, and the reporter then keeps its own.
    if (def_.HistogramEvictionInterval != Duration::zero()) {
      options.push_back(reporters::WithHistogramEvictionInterval(def_.HistogramEvictionInterval));
    }
    reporter_ = reporters::NewReporter(rt_, Sprintf("%s-multi", node_name), kRatioCheckInterval,
                                       builder, std::move(options));
    // The name goes to the builder and the flusher to the reporter here, before Start can set the
    // reporter running and lead to a Build or a Flush.
    builder->reporter_name = reporter_->Name();
    reporter_->SetFlusher(this);
  }

  std::string Name() const override { return name_; }

  fq::Health Health() override {
    fq::Health h = LifecycleHealth("ratio_processor", running_.load());
    // Without an error so far the metric still appears, as the text "<nil>".
    std::string last = "<nil>";
    {
      std::lock_guard lock(err_mu_);
      if (last_err_) last = last_err_->message();
    }
    h.Metrics.Set("last_error", Value(last));
    const double hits = hit_->Get();
    const double misses = miss_->Get();
    h.Metrics.Set("num_logs_processed_count", Value(hits + misses));
    h.Metrics.Set("histogram_limit", Value::Int64(def_.MaxHistogramsAllowed));
    h.Metrics.Set("reporter_histogram_count", Value::Int64(GroupCount()));
    h.Metrics.Set(hit_->Label(), Value(hits));
    h.Metrics.Set(miss_->Label(), Value(misses));
    return h;
  }

  ProcessResult Process(const Context&, item::Item& in) override {
    ProcessResult result;
    if (!running_.load()) {
      miss_->Add(1);
      result.Error = Error("ratio buffer processor is not in running state");
      return result;
    }
    // From here on the line does not continue on the success paths: without an error it ends here
    // silently, with one it goes to the failure paths.
    result.StopProcessing = true;
    auto log = rt_->ItemFactory()->NewLogItem(in);
    // An item with no log view is taken silently and counts as neither a hit nor a miss.
    if (!log) return result;
    auto raw = (*log)->GetRaw();
    if (!raw) {
      Error err("failed to get raw data");
      Track(err);
      result.Error = err;
      return result;
    }
    auto [group, aggregated] = GroupName(**log);
    const bool limited = LimitApplies(group);
    if (limited) group = "other";
    // Errors are gathered so that a failed success count does not keep the failure count from
    // being recorded. Even if both fail, the line is tracked once, as one miss.
    multierr::Error errs;
    // The patterns are tested independently: a line that matches both adds to both counts, and one
    // that matches neither adds to none but is still a hit.
    const bool success = def_.SuccessPattern->Match(*raw);
    const bool failure = def_.FailurePattern->Match(*raw);
    if (success) {
      if (auto r = Record(**log, group, success_metric_name_, aggregated || limited); !r) {
        errs.Append(Errorf("failed to record success count, err: %v", r.error()));
      }
    }
    if (failure) {
      if (auto r = Record(**log, group, failure_metric_name_, aggregated || limited); !r) {
        errs.Append(Errorf("failed to record failure count, err: %v", r.error()));
      }
    }
    if (auto err = errs.ErrorOrNil()) {
      Track(*err);
      result.Error = *err;
      return result;
    }
    hit_->Add(1);
    return result;
  }

  // The ratios leave at the reporter's ticks only.
  bool HandsOnLater() const override { return true; }
  // Flush holds the same lock while it hands items on, so once this returns the former flusher is
  // no longer being called from here. A flusher must not call SetFlusher from within its Flush, as
  // the mutex is not recursive.
  void SetFlusher(Flusher* flusher) override {
    std::lock_guard lock(flusher_mu_);
    flusher_ = flusher;
  }

  Result<void> Start(const Context& ctx) override {
    bool expected = false;
    // Only the call that flips the flag does the work, so a repeated Start changes nothing.
    if (!running_.compare_exchange_strong(expected, true)) return {};
    rt_->GetHealthManager()->Register(reporter_->Name(), reporter_);
    reporter_->Start(ctx);
    rt_->Logger()->Debug("%s started", name_);
    return {};
  }

  Result<void> Stop(const Context& ctx) override {
    bool expected = true;
    // The flag falls first, so new lines are refused before the reporter stops. A Process already
    // past its check may still be recording at that moment.
    if (!running_.compare_exchange_strong(expected, false)) return {};
    rt_->GetHealthManager()->Deregister(reporter_->Name());
    reporter_->Stop(ctx);
    hit_->Stop();
    miss_->Stop();
    rt_->Logger()->Debug("%s stopped", name_);
    return {};
  }

  // The reporter's flush: each group's counts become its ratio on the way to the node.
  void Flush(const Context& ctx, item::Items items, bool) override {
    // Keyed by ratio group, then by metric name, so the success and failure counts of a group come
    // together wherever they stand in the batch.
    std::map<std::string, std::map<std::string, std::unique_ptr<item::Item>>> groups;
    for (auto& it : items) {
      auto* metric = dynamic_cast<item::MetricItem*>(it.get());
      // Items that are not metrics stay in the batch and are freed with it. A metric without the
      // group attribute falls under the empty group.
      if (metric == nullptr) continue;
      std::string group;
      if (const Value* g = metric->Find(kRatioGroupKey)) {
        group = std::string(g->AsText().value_or(""));
      }
      std::string name(metric->GetName().value_or(""));
      groups[group][name] = std::move(it);
    }
    item::Items out;
    for (auto& [group, by_name] : groups) {
      auto processed = metric_processor_.Process(std::move(by_name));
      if (!processed) {
        rt_->Logger()->Warn("%s is failed to process metric items for group: %s, err: %v",
                            reporter_->Name(), group, processed.error());
        // A group that cannot be processed is logged and left out; the ratios of the other groups
        // still go on.
        continue;
      }
      for (auto& it : *processed) {
        // The group attribute serves only to pair the counts, so it is taken off before the items
        // leave.
        if (auto* d = dynamic_cast<item::DefaultItem*>(it.get())) d->Remove(kRatioGroupKey);
        out.push_back(std::move(it));
      }
    }
    if (out.empty()) return;
    // The lock is held through the call so that the flusher cannot be detached halfway. With none
    // attached the items are freed here.
    std::lock_guard lock(flusher_mu_);
    if (flusher_ != nullptr) flusher_->Flush(ctx, std::move(out), false);
  }

 private:
  // Called at most once for a line, so the misses count failed lines and not single errors.
  void Track(const Error& err) {
    miss_->Add(1);
    std::lock_guard lock(err_mu_);
    last_err_ = err;
  }

  // Takes two reporter entries per group and rounds up, so that a group with only one of its
  // metrics so far still counts: 3 entries give (3 + 1) / 2 = 2.
  int64_t GroupCount() const { return (reporter_->HistogramCount() + 1) / 2; }

  // Either entry is enough, because a group that has seen only success lines has no failure entry
  // yet, and the reverse.
  bool HasGroup(const std::string& group) const {
    return reporter_->HasGroupName(group + kKeySeparator + success_metric_name_) ||
           reporter_->HasGroupName(group + kKeySeparator + failure_metric_name_);
  }

  // A new group beyond the limit is measured as "other"; a reporter keeps at most the limit of
  // groups, "other" among them.
  bool LimitApplies(const std::string& group) const {
    // One place is kept for "other". With a limit of 3 and groups a and b present, a new c finds 2
    // >= 3 - 1 and is counted as "other", the third group. If "other" is already one of the two, c
    // gets the third place, and the next new group is limited. A group already present keeps its
    // own counts at any size.
    const int64_t m = def_.MaxHistogramsAllowed;
    if (m <= 0) return false;
    const int64_t c = GroupCount();
    if (HasGroup(group)) return false;
    if (c == m - 1 && HasGroup("other")) return false;
    return c >= m - 1;
  }

  // Gives the group and whether grouping changed it from the base. Keys "a" and "b" join to "a|b",
  // which is flagged when it differs from the base; with no group-by, or no keys for this line,
  // the base itself is used unflagged.
  std::pair<std::string, bool> GroupName(item::LogItem& log) const {
    const bool cooperating =
        agent_mode_ == model::kAgentModeProcessor || agent_mode_ == "aggregator";
    std::string base(cooperating ? log.GetLogicalSource() : log.GetGroupName());
    if (!group_by_.empty()) {
      auto keys = GetGroupByKeys(group_by_, log);
      if (!keys.empty()) {
        std::string joined;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (i > 0) joined += '|';
          joined += keys[i];
        }
        bool aggregated = joined != base;
        return {std::move(joined), aggregated};
      }
    }
    return {std::move(base), false};
  }

  // Adds 1 under the key that RatioGroupOf later takes apart: group "g" and metric "m_success" are
  // joined by the separator, so Build finds "g" again for either metric.
  Result<void> Record(item::LogItem& log, const std::string& group, const std::string& metric,
                      bool aggregation) {
    AddToHistogramPayload p{group + kKeySeparator + metric, &log, MetricInfo{metric, 1.0, {}},
                            aggregation};
    return reporter_->AddToHistogram(&p);
  }

  std::shared_ptr<const reporters::RunReporterRuntime> rt_;
  const std::string name_;
  const RatioProcessorDef def_;
  // Members initialize in declaration order: this one reads def_, the metric names read it, and
  // the counters read name_ and rt_. Moving a declaration could make an initializer read a member
  // that is not built yet.
  const std::string base_;
  const std::string failure_metric_name_;
  const std::string success_metric_name_;
  const GroupByManagers group_by_;
  const std::string agent_mode_;
  const RatioMetricProcessor metric_processor_;
  std::shared_ptr<metrics::Counter> hit_;
  std::shared_ptr<metrics::Counter> miss_;
  std::shared_ptr<reporters::Reporter> reporter_;

  std::atomic<bool> running_{false};
  std::mutex err_mu_;
  // Nothing clears it when later lines succeed, so health shows the latest error, however old.
  std::optional<Error> last_err_;
  std::mutex flusher_mu_;
  Flusher* flusher_ = nullptr;
};

}  // namespace

// The ratio's name takes base by move, so it must be declared after the two names that are
// formatted from base.
RatioMetricProcessor::RatioMetricProcessor(std::string base, std::shared_ptr<item::Factory> factory)
    : failure_metric_name_(reporters::GetVisibleName(Sprintf("%s_failure", base), "count")),
      success_metric_name_(reporters::GetVisibleName(Sprintf("%s_success", base), "count")),
      ratio_metric_name_(std::move(base)),
      factory_(std::move(factory)) {}

// Works on the metrics of one group. The success and failure counts are used up and replaced by
// one ratio; metrics whose names do not end in "count" pass through unchanged, and other counts
// are left out.
Result<item::Items> RatioMetricProcessor::Process(
    std::map<std::string, std::unique_ptr<item::Item>> items) const {
  item::Items out;
  out.reserve(items.size() + 1);
  std::unique_ptr<item::Item> success;
  std::unique_ptr<item::Item> failure;
  for (auto& [name, it] : items) {
    if (name.ends_with("count")) {
      if (name == success_metric_name_) {
        success = std::move(it);
      } else if (name == failure_metric_name_) {
        failure = std::move(it);
      }
      continue;
    }
    out.push_back(std::move(it));
  }
  // With neither count there is nothing to divide, so no ratio is made. With only one, the other
  // is taken as 0: only successes give 0, only failures give 1.
  if (!success && !failure) return out;
  double success_value = 0;
  double failure_value = 0;
  int64_t timestamp = 0;
  Value source_map;
  ValueMap user_attributes;
  // Called for success first and failure second, and each call overwrites the shared values, so
  // with both present the ratio carries the timestamp, source and attributes of the failure count.
  auto take = [&](item::Item& it, double& value, const char* error) -> Result<void> {
    auto* metric = dynamic_cast<item::MetricItem*>(&it);
    if (metric == nullptr || !metric->GetValue()) return Error(error);
    value = *metric->GetValue();
    timestamp = metric->GetTimestamp();
    source_map = metric->GetFqMap() ? Value(*metric->GetFqMap()) : Value();
    user_attributes = metric->GetUserAttributes();
    return {};
  };
  if (success) {
    if (auto r = take(*success, success_value, "failed to get value of success metric item"); !r) {
      return std::unexpected(r.error());
    }
  }
  if (failure) {
    if (auto r = take(*failure, failure_value, "failed to get value of failure metric item"); !r) {
      return std::unexpected(r.error());
    }
  }
  const double sum = success_value + failure_value;
  // The share of failures in all matches, not failures per success: 3 failures and 1 success give
  // 3 / 4 = 0.75. Two zero counts give 0 instead of a division by zero.
  const double ratio = sum == 0 ? 0 : failure_value / sum;
  auto item = factory_->CreateMetricItem(
      source_map, reporters::GetVisibleName(ratio_metric_name_, "ratio"), "ratio", {}, ratio);
  item->SetTimestamp(timestamp);
  for (const auto& [k, v] : user_attributes) item->Set(k, v);
  out.push_back(std::move(item));
  return out;
}

Result<std::shared_ptr<BufferProcessor>> NewRatioProcessor(
    std::shared_ptr<const reporters::RunReporterRuntime> runtime, const std::string& node_name,
    RatioProcessorDef def) {
  // Process dereferences both patterns without a check, so a definition lacking one is refused
  // here.
  if (!runtime || !def.SuccessPattern || !def.FailurePattern) {
    return Error("invalid ratio processor def");
  }
  if (def.Interval <= Duration::zero()) def.Interval = std::chrono::seconds(60);
  if (def.Retention <= Duration::zero()) def.Retention = std::chrono::hours(3);
  // Zero and negative limits become 1000, so a processor made here always has a limit and
  // LimitApplies does not take its unlimited branch.
  if (def.MaxHistogramsAllowed <= 0) def.MaxHistogramsAllowed = 1000;
  // Done before the processor is made, so that a bad group-by expression comes back as an error.
  auto gb = GetGroupByExpressionForProcessorDef(Sprintf("%s-ratio-buffer", node_name), def.GroupBy);
  if (!gb) return std::unexpected(gb.error());
  return std::make_shared<RatioProcessor>(std::move(runtime), node_name, std::move(def),
                                          std::move(*gb));
}

Result<RatioProcessorDef> RatioDefFromNode(const config::v3::Node& node,
                                           const model::RunSettings& settings) {
  RatioProcessorDef def;
  auto success = text::patterns::NewPatternManager(node.Ratio.SuccessPattern);
  // An empty pattern is refused even if it compiles. The message then needs its own text, because
  // a result that holds a value has no error to read.
  if (node.Ratio.SuccessPattern.empty() || !success) {
    return Errorf("failed to compile success pattern: %s for processor: %s, err: %v",
                  node.Ratio.SuccessPattern, node.Name,
                  success ? Error("the pattern is empty") : success.error());
  }
  auto failure = text::patterns::NewPatternManager(node.FailurePattern);
  if (node.FailurePattern.empty() || !failure) {
    return Errorf("failed to compile failure pattern: %s for processor: %s, err: %v",
                  node.FailurePattern, node.Name,
                  failure ? Error("the pattern is empty") : failure.error());
  }
  def.MetricName = node.MetricName;
  def.SuccessPattern = std::make_shared<const text::patterns::PatternManager>(std::move(*success));
  def.FailurePattern = std::make_shared<const text::patterns::PatternManager>(std::move(*failure));
  // Only positive durations are taken over; otherwise the definition keeps what it has, and
  // NewRatioProcessor replaces a value that is not positive.
  if (node.RuleCommons.Interval > Duration::zero()) def.Interval = node.RuleCommons.Interval;
  if (node.RuleCommons.Retention > Duration::zero()) def.Retention = node.RuleCommons.Retention;
  const auto& a = node.AnomalySettings;
  // Here and below the run's setting applies only where the node sets nothing: an explicit zero or
  // false in the node is a value and wins.
  def.AnomalySettings.AnomalyConfidencePeriod =
      a.AnomalyConfidencePeriod.value_or(settings.AnomalyConfidencePeriod);
  def.AnomalySettings.AnomalyTolerance = a.AnomalyTolerance.value_or(settings.AnomalyTolerance);
  def.AnomalySettings.AnomalyCoefficient =
      a.AnomalyCoefficient.value_or(settings.AnomalyCoefficient);
  def.AnomalySettings.SkipEmptyIntervals =
      a.SkipEmptyIntervals.value_or(settings.SkipEmptyIntervals);
  def.AnomalySettings.OnlyReportNonZero = a.OnlyReportNonZero.value_or(settings.OnlyReportNonZero);
  def.EnableReportingInPrometheus = node.EnableReportingInPrometheus;
  def.GroupBy = node.GroupBy;
  if (node.HistogramLimit > 0) def.MaxHistogramsAllowed = node.HistogramLimit;
  // A setting that does not parse as a duration is passed over without an error, and the
  // definition keeps its own value.
  if (auto parsed = ParseDuration(runtime::env::Get("FQ_HISTOGRAM_EVICTION_INTERVAL")); parsed) {
    def.HistogramEvictionInterval = *parsed;
  }
  return def;
}

namespace {

// The ratio's defaults come from the run's settings, so its node is read with its view.
Result<std::shared_ptr<BufferProcessor>> MakeRatio(
    const std::shared_ptr<reporters::RunReporterRuntime>& run, const config::v3::Node& node) {
  auto def = RatioDefFromNode(node, run->Settings());
  // These errors already name the processor and its pattern, so they go up as they are; those of
  // NewRatioProcessor may not, and get the name added.
  if (!def) return std::unexpected(def.error());
  auto made = NewRatioProcessor(run, node.Name, std::move(*def));
  if (!made) {
    return Errorf("failed to create ratio processor for: %s, err: %v", node.Name, made.error());
  }
  return made;
}

}  // namespace

namespace {

nodespec::Component RatioForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Ratio", "Reports the ratio of failure to success lines.", false);
  // Both patterns are marked required because RatioDefFromNode refuses an empty one.
  b.Field({.name = "failure_pattern",
           .type = "text",
           .marks = f::kRequired,
           .placeholder = "(?i)fail(ed|ure)",
           .help = "Pattern of the failure lines."})
      .Field({.name = "success_pattern",
              .type = "text",
              .marks = f::kRequired,
              .placeholder = "(?i)success",
              .help = "Pattern of the success lines."});
  f::Rows(b, f::AnomalyRows())
      .Field({.name = "metric_name", .type = "text", .help = "Name of the reported metric."})
      .Field(f::kReportInPrometheus)
      .Field(f::kGroupBy);
  return b.Done();
}

}  // namespace

// The defaults listed here describe what the code falls back to: 60 s, 3 h and 1000 in
// NewRatioProcessor, and the node's name in the RatioProcessor constructor. A change to one side
// needs the same change on the other.
NodeType RatioNodeType() {
  return MakeNodeType("ratio", Kind::kProcessor, KeepNode, MakeRatio)
      .Listed({.subcategories = {"analytics", "optimizations"},
               .in = {"log"},
               .out = {"metric"},
               .release = "experimental",
               .visibility = "basic"})
      .WithForm(RatioForm)
      .Defaulted(AnomalyDefaults())
      .Defaulted({{.key = "interval", .value = "1m"},
                  {.key = "retention", .value = "3h"},
                  {.key = "histogram_limit", .value = "1000"},
                  {.key = "metric_name", .words = "the node's name"}})
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateRatioNode>)
      .Aggregating();
}

}  // namespace fq::graph::processors
