/*
 * Merges batches of statistics from many processors into running totals and turns them into
 * reportable figures once per interval. AddRemoteStats folds each batch into inflight_ through
 * MergeStat and each sketch into sketch_. CacheStats then copies the totals to cached_stats_,
 * reads the quantiles off the sketch and empties both, so ReportStats must come after it to see
 * the closed interval. NewMergerLayer checks the enabled statistics first and makes a sketch only
 * if a quantile is among them. AddRemoteStats, CacheStats and ReportStats each hold mu_
 * throughout.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include "ddsketch.pb.h"
#include "fq/base/format.h"
#include "fq/metrics/histogram/layer.h"
#include "fq/metrics/histogram/layer_labels.h"
#include "fq/metrics/percentile/percentile.h"

namespace fq::metrics::histogram {
namespace {

const std::vector<StatType>& MergerSupported() {
  static const std::vector<StatType> supported = {kAvg, kCount, kMax, kMin, kP25,
                                                  kP50, kP75,   kP95, kP99, kSum};
  return supported;
}

bool IsMergerQuantile(const StatType& s) { return QuantileFractions().contains(s.str()); }

// Layer 0 of an aggregator's histogram: what the processors sent in the current interval,
// merged into one set of statistics and one sketch; the roll-up closes the interval.
class MergerLayer final : public HistogramLayer,
                          public RemoteStatsSink,
                          public model::Subscriber,
                          public std::enable_shared_from_this<MergerLayer> {
 public:
  // Members initialise in declaration order, which this relies on: name_ reads def_, idx_ and the
  // prefix before the prefix is moved out, and labels_ reads custom_attrs_ after it is filled.
  MergerLayer(const HistogramRuntime& runtime, LayerParams p, std::vector<StatType> quantiles,
              std::unique_ptr<percentile::Client> sketch)
      : logger_(runtime.Logger()),
        def_(std::move(p.def)),
        idx_(p.idx),
        name_(Sprintf("mergerlayer-%d %v:%v %s", idx_, def_.Resolution, def_.Retention,
                      p.stat_name_prefix)),
        stat_name_prefix_(std::move(p.stat_name_prefix)),
        custom_attrs_(std::move(p.custom_attrs)),
        sc_(p.collector ? std::move(p.collector) : std::make_shared<NoOpStatCollector>()),
        labels_(runtime, p.src_id, custom_attrs_, p.reports_in_prometheus),
        required_quantiles_(std::move(quantiles)),
        sketch_(std::move(sketch)) {
    logger_->Debug("%s is created with requiredOtherStats: %v", name_, std::vector<std::string>{});
  }

  // Covers a layer destroyed without Stop; after Stop it does nothing.
  ~MergerLayer() override { labels_.Unsubscribe(*this); }

  // ---- RemoteStatsSink ----

  void AddRemoteStats(const std::map<std::string, float>& stats, const DDSketch* sketch) override {
    std::lock_guard lock(mu_);
    for (const auto& [name, v] : stats) {
      // Quantiles and averages in a batch land here too: neither can be merged from finished
      // figures, so they come from the sketch and from sum / count instead.
      if (!MergeStat(inflight_, name, v) && logger_->TraceOn()) {
        logger_->Trace(
            "%s got stat type: %s which is ignored because it's not useful for merger "
            "layer",
            name_, name);
      }
    }
    // sketch_ is null when no quantile is enabled, and a processor's sketch is then ignored.
    if (sketch_ && sketch != nullptr) {
      if (auto merged = sketch_->Merge(*sketch); !merged) {
        logger_->Error("%s had error merging percentile sketches, err: %v", name_, merged.error());
      }
    }
  }

  // ---- HistogramLayer ----

  void Add(double, bool, std::optional<int64_t>, const Stats*, const percentile::Client*) override {
  }
  int64_t ByteSize() const override { return 0; }

  void CacheStats() override {
    std::lock_guard lock(mu_);
    cached_stats_.clear();
    for (const auto& [name, v] : inflight_) cached_stats_[StatType(name)] = v;
    // After an interval without sketch data the quantiles stay absent from the cache, so
    // ReportStats leaves them out instead of reporting 0.
    if (sketch_ && sketch_->Size() > 0) {
      for (const auto& q : required_quantiles_) {
        auto fraction = QuantileFractions().find(q.str());
        if (fraction == QuantileFractions().end()) {
          logger_->Error("%s encountered unexpected percentile %s", name_, q.str());
          continue;
        }
        auto value = sketch_->GetPercentile(fraction->second);
        if (!value) {
          logger_->Error("%s could not calculate %f percentile, err: %v", name_, fraction->second,
                         value.error());
          continue;
        }
        cached_stats_[q] = *value;
      }
    }
    if (logger_->TraceOn()) {
      std::map<std::string, double> text;
      for (const auto& [k, v] : cached_stats_) text[k.str()] = v;
      logger_->Debug("merger-layer cached stats: %v, layer name: %s", text, name_);
    }
    // The next interval starts empty; without this, sums and counts would carry over and be
    // reported again.
    inflight_.clear();
    if (sketch_) sketch_->Reset();
  }

  // Returns a reference without locking, and the next CacheStats rewrites the map in place, so a
  // reader needs Lock around its use.
  const Stats& CachedStats() const override { return cached_stats_; }
  LayerDef Def() const override { return def_; }
  int Idx() const override { return idx_; }
  WallTime LastRollupTime() const override { return last_rollup_time_; }
  // mu_ is not recursive: a caller holding it through here must not call AddRemoteStats,
  // CacheStats or ReportStats, which lock it themselves.
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }
  std::string Name() const override { return name_; }
  // Cleared by the roll-up before the upper layers could read it; they do not.
  const percentile::Client* PercentileSketch() const override { return sketch_.get(); }

  void ReportStats() override {
    std::lock_guard lock(mu_);
    std::map<std::string, double> report;
    for (const auto& stat : def_.EnabledStats) {
      auto it = cached_stats_.find(stat);
      if (it == cached_stats_.end()) continue;
      // The filter looks at the cached value, before a skipped roll-up zeroes it: with
      // OnlyReportNonZero, a cached 5 is then reported as 0 and a cached 0 is left out.
      if (it->second != 0 || !def_.OnlyReportNonZero) {
        double v = it->second;
        if (rollup_skipped_) {
          v = 0;
          logger_->Trace("merger-layer has rollupSkipped=true. layer name: %s", name_);
        }
        report[StatName(stat)] = v;
      }
    }
    labels_.Report(report);
    logger_->Trace("merger-layer reporting stats: %v. layer name: %s", report, name_);
    sc_->EnqueueAll(report, custom_attrs_);
  }

  const std::set<StatType>& RequiredOtherStats() const override { return no_other_stats_; }
  const std::vector<StatType>& RequiredQuantiles() const override { return required_quantiles_; }
  void Retire() override {}
  void SetConfidencePeriod(Duration) override {}
  void SetLastRollupTime(WallTime t) override { last_rollup_time_ = t; }
  void SetRollupSkipped(bool skipped) override { rollup_skipped_ = skipped; }
  bool ShouldReport() const override { return false; }
  bool SingleIntervalOptimized() const override { return true; }
  // shared_from_this needs an owning shared_ptr, which does not exist yet in the constructor, so
  // the subscription waits until here.
  Result<void> Start(const Context&) override {
    if (labels_.enabled()) labels_.Subscribe(shared_from_this(), name_);
    return Ok();
  }

  std::string StatName(const StatType& stat) const override {
    return LayerStatName(stat_name_prefix_, def_, stat);
  }

  Result<void> Stop(const Context&) override {
    if (labels_.enabled()) {
      labels_.Unsubscribe(*this);
      // The series this layer reported go with it, as the local layer's do.
      std::vector<std::string> names;
      for (const auto& s : def_.EnabledStats) names.push_back(StatName(s));
      labels_.Delete(names);
    }
    logger_->Debug("%s is stopped", name_);
    return Ok();
  }

  // ---- Subscriber ----

  void ProcessEvent(const model::EventData& event) override {
    // Update claims each custom tags event, even one without tags, so the warning is for other
    // event types.
    if (labels_.Update(event, name_)) return;
    logger_->Warn("HistogramMergerLayer %s received unsupported event: %s", name_,
                  Sprintf("{Type:%s Scope:%s SyncMode:%v Ordered:%v}", event.Type, event.Scope,
                          event.SyncMode, event.Ordered));
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  LayerDef def_;
  int idx_;
  std::string name_;
  std::string stat_name_prefix_;
  std::vector<KeyVal> custom_attrs_;
  std::shared_ptr<StatCollector> sc_;
  LayerLabels labels_;
  std::vector<StatType> required_quantiles_;
  const std::set<StatType> no_other_stats_;

  std::mutex mu_;
  WallTime last_rollup_time_{};
  bool rollup_skipped_ = false;
  // 64-bit: sums of many processors' counts stay exact far beyond single precision.
  std::map<std::string, double> inflight_;
  // What the last CacheStats left; later batches do not change it, so it describes the closed
  // interval and not the running one.
  Stats cached_stats_;
  std::unique_ptr<percentile::Client> sketch_;
};

}  // namespace

// The average is recomputed after each merged value, so the order of the names does not matter.
// Batches {count 2, sum 6} and {count 3, sum 9} give count 5, sum 15 and avg 3. Between a batch's
// count and its sum the average is briefly off, which the layer's lock hides from ReportStats.
bool MergeStat(std::map<std::string, double>& into, const std::string& name, double value) {
  if (name == kMax.str() || name == kMin.str()) {
    // A merged extreme starts from the first value received, as a local layer's does.
    auto [it, fresh] = into.try_emplace(name, value);
    if (!fresh) {
      it->second = name == kMax.str() ? std::max(it->second, value) : std::min(it->second, value);
    }
  } else if (name == kSum.str() || name == kCount.str()) {
    into[name] += value;
  } else {
    return false;
  }
  // Looked up with contains so that a missing count or sum is not inserted as 0; with no count the
  // average is 0 instead of a division by zero.
  const double count = into.contains(kCount.str()) ? into[kCount.str()] : 0;
  const double sum = into.contains(kSum.str()) ? into[kSum.str()] : 0;
  into[kAvg.str()] = count == 0 ? 0 : sum / count;
  return true;
}

// Gathers the unsupported statistics before failing, so that one error names them all.
Result<std::shared_ptr<HistogramLayer>> NewMergerLayer(const HistogramRuntime& runtime,
                                                       LayerParams params) {
  const std::string name = Sprintf("mergerlayer-%d %v:%v %s", params.idx, params.def.Resolution,
                                   params.def.Retention, params.stat_name_prefix);
  std::vector<std::string> unsupported;
  // A set, so a quantile enabled twice is computed once per roll-up.
  std::set<StatType> quantiles;
  for (const auto& stat : params.def.EnabledStats) {
    const auto& supported = MergerSupported();
    if (std::find(supported.begin(), supported.end(), stat) == supported.end()) {
      unsupported.push_back(stat.str());
    } else if (IsMergerQuantile(stat)) {
      quantiles.insert(stat);
    }
  }
  if (!unsupported.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < unsupported.size(); ++i) list += (i ? " " : "") + unsupported[i];
    list += "]";
    std::string set = "map[";
    std::vector<std::string> names;
    for (const auto& s : MergerSupported()) names.push_back(s.str());
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); ++i) set += (i ? " " : "") + names[i] + ":true";
    set += "]";
    return Errorf(
        "histogram-merger-layer doesn't support stat types: %s. Supported ones: %s, layer name: "
        "%s",
        list, set, name);
  }
  std::unique_ptr<percentile::Client> sketch;
  if (!quantiles.empty()) {
    auto made = percentile::NewClient(GetPercentileRelAcc());
    if (!made) return std::unexpected(made.error());
    sketch = std::move(*made);
  }
  return std::make_shared<MergerLayer>(runtime, std::move(params),
                                       std::vector<StatType>(quantiles.begin(), quantiles.end()),
                                       std::move(sketch));
}

}  // namespace fq::metrics::histogram
