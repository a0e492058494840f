/*
 * Keeps one histogram layer's values in memory and turns them into statistics, anomaly scores and
 * reports. A value enters through Add or AddRaw, which mark the cached statistics stale;
 * CacheStats recomputes them, ReportStats sends what is cached, and Retire then drops what has
 * left the layer. That order matters, because ReportStats does not recompute and Retire relies on
 * the snapshot CacheStats took. A layer holds either timestamped points or, when its statistics
 * allow, just a running count, sum, minimum and maximum. One non-recursive mutex covers recording,
 * caching, reporting and retiring, and callers can hold it through Lock and Unlock.
 */
#include "fq/metrics/histogram/layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "fq/base/format.h"
#include "fq/metrics/histogram/layer_labels.h"
#include "fq/metrics/percentile/percentile.h"

namespace fq::metrics::histogram {
namespace {

constexpr double kDefaultCoefficient = 10;
// Starting values for a running minimum and maximum, so that the first finite value compared
// replaces them. The maximum starts from lowest() because min() of a double is the smallest
// positive normal number, which would hide negative values.
constexpr double kHighest = std::numeric_limits<double>::max();
constexpr double kLowest = std::numeric_limits<double>::lowest();
// Above this many values an upper layer re-sorts at its next CacheStats instead of keeping
// its sorted copy up to date value by value.
constexpr size_t kIncrementalSortLimit = 4096;

bool IsQuantile(const StatType& s) { return QuantileFractions().contains(s.str()); }

int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// `ts` is in nanoseconds since the epoch of WallTime, the unit in which Retire computes its
// cut-off.
struct Point {
  double val;
  int64_t ts;
};

// A layer's points, oldest first, in one array from its first kept point on. Nothing is
// allocated before the first point, and the array grows with the points it holds (a layer of a
// source that sends nothing holds its first point in 16 bytes, where a block of a double-ended
// queue took 512); it goes with the last point, so a layer that falls idle keeps nothing. The
// points retired from the front are given back once they are half the array: a point moves at
// most once per halving, so a retirement costs a constant on average.
class PointQueue {
 public:
  void push_back(const Point& p) { points_.push_back(p); }
  bool empty() const { return head_ == points_.size(); }
  size_t size() const { return points_.size() - head_; }
  const Point& front() const { return points_[head_]; }
  // Needs a non-empty queue. With six points, the first two calls only advance head_ to 1 and 2;
  // the third makes it 3, half of six, so three points are erased and head_ returns to 0.
  void pop_front() {
    if (++head_ == points_.size()) {
      // Swapping with a fresh vector releases the memory; clear() would keep the capacity.
      std::vector<Point>().swap(points_);
      head_ = 0;
    } else if (head_ * 2 >= points_.size()) {
      points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  const Point* begin() const { return points_.data() + head_; }
  const Point* end() const { return points_.data() + points_.size(); }

 private:
  std::vector<Point> points_;
  size_t head_ = 0;  // the first kept point
};

enum class Anomaly { kZ, kIQR, kMin };

// One copy of each set of statistics a layer needs; layers are made by the thousand from a few
// definitions. The sets are kept for the life of the process.
std::shared_ptr<const std::set<StatType>> Interned(std::set<StatType> stats) {
  // Layers can be built on several threads at once, so the search and the insertion are one step
  // under the lock. The scan compares whole sets, which stays cheap while there are few distinct
  // ones. The result is const because every holder of an equal set shares it.
  static std::mutex mu;
  static auto* const known = new std::vector<std::shared_ptr<const std::set<StatType>>>();
  std::lock_guard lock(mu);
  for (const auto& k : *known) {
    if (*k == stats) return k;
  }
  known->push_back(std::make_shared<const std::set<StatType>>(std::move(stats)));
  return known->back();
}

class LocalLayer final : public HistogramLayer,
                         public model::Subscriber,
                         public std::enable_shared_from_this<LocalLayer> {
 public:
  // The initialisers run in the order the fields are declared. `p` is moved from piece by piece,
  // so later steps read the members instead: labels_ uses src_id_ and custom_attrs_, and the name
  // uses stat_name_prefix_. A reordering of those fields would hand labels_ values not yet built.
  LocalLayer(const HistogramRuntime& runtime, LayerParams p,
             std::unique_ptr<percentile::Client> sketch)
      : logger_(runtime.Logger()),
        clock_(runtime.GetClock()),
        def_(std::move(p.def)),
        idx_(p.idx),
        stat_name_prefix_(std::move(p.stat_name_prefix)),
        custom_attrs_(std::move(p.custom_attrs)),
        report_in_prometheus_(p.reports_in_prometheus),
        src_id_(std::move(p.src_id)),
        sc_(p.collector ? std::move(p.collector) : std::make_shared<NoOpStatCollector>()),
        started_at_(clock_.Now()),
        should_report_(p.reports),
        labels_(report_in_prometheus_
                    ? std::make_unique<LayerLabels>(runtime, src_id_, custom_attrs_, true)
                    : nullptr),
        sketch_(std::move(sketch)) {
    name_ = LayerName(idx_, def_, p.owner, stat_name_prefix_);
    if (def_.AnomalyCoefficient > 0) coefficient_ = def_.AnomalyCoefficient;
    // Must run before single_interval_ is decided, since it fills the two sets tested there.
    // Quantiles and the standard deviation need the individual values, so running totals are
    // enough only for a layer 0 that requires neither. Each anomaly score requires at least one of
    // them, so a layer with scores keeps its points.
    FindRequiredStats();
    single_interval_ =
        idx_ == 0 && required_quantiles_.empty() && !required_other_stats_->contains(kStddev);
    logger_->Trace(
        "Created new layer: {name:%s idx:%d statNamePrefix:%s srcID:%s singleIntervalOptimized:%v "
        "reportInPrometheus:%v shouldReport:%v coefficient:%v}",
        name_, idx_, stat_name_prefix_, src_id_, single_interval_, report_in_prometheus_,
        should_report_, coefficient_);
  }

  ~LocalLayer() override {
    if (labels_) labels_->Unsubscribe(*this);
  }

  // ---- HistogramLayer ----

  void Add(double value, bool skip_anomalies, std::optional<int64_t> timestamp_ns, const Stats*,
           const percentile::Client*) override {
    logger_->Trace("adding %.2f to histogram's layer: %s, statprefix: %s", value, name_,
                   stat_name_prefix_);
    // Scored before the value is stored, so a value is compared with the earlier ones and not with
    // itself. It also has to precede the lock, because scoring takes mu_ on its own.
    if (!skip_anomalies) CalculateAnomalyScores(value);
    std::lock_guard lock(mu_);
    cache_valid_ = false;
    if (sketch_) AddToSketch(value);
    if (single_interval_) {
      current_count_ += 1;
      current_sum_ += value;
      if (value > current_max_) current_max_ = value;
      if (value < current_min_) current_min_ = value;
      return;
    }
    // Points must arrive in time order, as Retire looks only at the front. Without a timestamp the
    // value gets the clock's current time.
    points_.push_back({value, timestamp_ns ? *timestamp_ns : UnixNanos(clock_.Now())});
    // A layer without quantiles never has sorted_valid_ set, so it pays nothing here. Otherwise
    // the insertion keeps sorted_ matching points_ and spares the next CacheStats a full sort.
    if (sorted_valid_) {
      if (sorted_.size() < kIncrementalSortLimit) {
        sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), value), value);
      } else {
        sorted_valid_ = false;
      }
    }
  }

  // The batch form of Add: one lock and, without timestamps, one clock reading for all values.
  // `at_ns` must be empty or hold a time for each value. With tracing on, the base class's version
  // handles the batch; this path computes no anomaly scores.
  void AddRaw(std::span<const double> values, std::span<const int64_t> at_ns) override {
    if (values.empty()) return;
    if (logger_->TraceOn()) {
      HistogramLayer::AddRaw(values, at_ns);
      return;
    }
    std::lock_guard lock(mu_);
    cache_valid_ = false;
    if (sketch_) {
      // AddSpannedPrefix returns how many leading values it took. The value it stopped at goes
      // through AddToSketch, then the rest is tried again. If it takes two of five, the third is
      // added singly and the loop resumes with the last two; each round consumes at least one
      // value, so the loop ends.
      for (auto rest = values; !rest.empty();) {
        rest = rest.subspan(sketch_->AddSpannedPrefix(rest));
        if (rest.empty()) break;
        AddToSketch(rest.front());
        rest = rest.subspan(1);
      }
    }
    if (single_interval_) {
      for (double v : values) {
        current_count_ += 1;
        current_sum_ += v;
        if (v > current_max_) current_max_ = v;
        if (v < current_min_) current_min_ = v;
      }
      return;
    }
    if (at_ns.empty()) {
      const int64_t now = UnixNanos(clock_.Now());
      for (double v : values) points_.push_back({v, now});
    } else {
      for (size_t i = 0; i < values.size(); ++i) points_.push_back({values[i], at_ns[i]});
    }
    // A batch is left for one sort at the next CacheStats instead of an insertion per value.
    sorted_valid_ = false;
  }

  // Counts the kept points, not the array's spare capacity. A layer of running totals has no
  // points and gives 0.
  int64_t ByteSize() const override {
    std::lock_guard lock(mu_);
    return single_interval_ ? 0 : static_cast<int64_t>(points_.size() * sizeof(Point));
  }

  void CacheStats() override {
    std::lock_guard lock(mu_);
    CacheStatsLocked();
  }

  // Returns the live map, not a copy, so hold Lock while reading it if other threads may use the
  // layer.
  const Stats& CachedStats() const override { return cached_stats_; }
  LayerDef Def() const override { return def_; }
  int Idx() const override { return idx_; }
  WallTime LastRollupTime() const override { return last_rollup_time_; }
  // mu_ is not recursive: between Lock and Unlock the same thread must not call Add, AddRaw,
  // ByteSize, CacheStats, ReportStats or Retire, which lock it themselves.
  void Lock() override { mu_.lock(); }
  void Unlock() override { mu_.unlock(); }
  std::string Name() const override { return name_; }
  // The sketch of the last closed interval (absent unless the layer keeps one).
  const percentile::Client* PercentileSketch() const override {
    return interval_sketch_ ? &*interval_sketch_ : nullptr;
  }
  const std::set<StatType>& RequiredOtherStats() const override { return *required_other_stats_; }
  const std::vector<StatType>& RequiredQuantiles() const override { return required_quantiles_; }
  void SetConfidencePeriod(Duration d) override { def_.ConfidencePeriod = d; }
  void SetLastRollupTime(WallTime t) override { last_rollup_time_ = t; }
  void SetRollupSkipped(bool skipped) override { rollup_skipped_ = skipped; }
  bool ShouldReport() const override { return should_report_; }
  bool SingleIntervalOptimized() const override { return single_interval_; }

  // Sends the cached numbers as they stand, limited to the enabled statistics; ones computed only
  // as inputs to a score are left out. An enabled statistic with no cached entry is skipped.
  void ReportStats() override {
    logger_->Trace("layer reporting stats. layer name: %s", name_);
    std::lock_guard lock(mu_);
    if (!should_report_) return;
    std::map<std::string, double> report;
    for (const auto& stat : def_.EnabledStats) {
      auto it = cached_stats_.find(stat);
      if (it == cached_stats_.end()) continue;
      // The non-zero test looks at the cached value, before a skipped roll-up replaces it. With
      // OnlyReportNonZero set, a cached 0 is omitted, while a cached 12 in a skipped roll-up is
      // still sent, as 0.
      if (it->second != 0 || !def_.OnlyReportNonZero) {
        report[StatName(stat)] = rollup_skipped_ ? 0 : it->second;
      }
    }
    if (labels_) labels_->Report(report);
    sc_->EnqueueAll(report, custom_attrs_);
  }

  void Retire() override {
    logger_->Trace("layer is retiring old points. name: %s, statprefix: %s", name_,
                   stat_name_prefix_);
    std::lock_guard lock(mu_);
    // Makes the next CacheStats recompute even if nothing is added meanwhile, so an idle interval
    // does not repeat the previous one's numbers.
    cache_valid_ = false;
    if (single_interval_) {
      // Values added after the last CacheStats (a recorder's or a child's own task can add
      // while its roll-up runs) stay for the next interval instead of being lost.
      if (snapshot_valid_ && current_count_ > snap_count_) {
        current_count_ -= snap_count_;
        current_sum_ -= snap_sum_;
      } else {
        current_count_ = 0;
        current_sum_ = 0;
        current_min_ = kHighest;
        current_max_ = kLowest;
      }
      snapshot_valid_ = false;
      return;
    }
    const int64_t now = UnixNanos(clock_.Now());
    // A point exactly at the cut-off is kept. With now at 100 s and a retention of 60 s, a point
    // from 39 s goes and one from 40 s stays. The loop ends at the first point young enough.
    const int64_t cut_off = now - def_.Retention.count();
    size_t dropped = 0;
    while (!points_.empty() && points_.front().ts < cut_off) {
      if (sorted_valid_) {
        // lower_bound gives the first element not less than the value, so the second comparison
        // confirms that they are equal. Which of several equal values is erased makes no
        // difference.
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), points_.front().val);
        if (it != sorted_.end() && !(points_.front().val < *it)) {
          sorted_.erase(it);
        } else {
          sorted_valid_ = false;  // a NaN cannot be found by ordering
        }
      }
      points_.pop_front();
      ++dropped;
    }
    if (dropped > 0 && logger_->TraceOn()) {
      std::vector<int64_t> remaining;
      remaining.reserve(points_.size());
      for (const auto& p : points_) remaining.push_back(p.ts);
      logger_->Trace(
          "layer retired data point(s). name: %s, statprefix: %s, now: %v, cut-off: %v, remaining "
          "points count: %d, remaining timestamps: %v",
          name_, stat_name_prefix_, now, cut_off, points_.size(), remaining);
    }
  }

  Result<void> Start(const Context&) override {
    // Subscribing waits for Start because shared_from_this works only once a shared_ptr owns the
    // layer, which is not yet so in the constructor.
    if (labels_ && labels_->enabled()) labels_->Subscribe(shared_from_this(), name_);
    return Ok();
  }

  std::string StatName(const StatType& stat) const override {
    return LayerStatName(stat_name_prefix_, def_, stat);
  }

  Result<void> Stop(const Context&) override {
    if (!labels_ || !labels_->enabled()) return Ok();
    labels_->Unsubscribe(*this);
    std::vector<std::string> names;
    if (should_report_) {
      // These names must be built as in ReportStats, or the deletion would miss the series
      // reported there.
      for (const auto& s : def_.EnabledStats) names.push_back(StatName(s));
    }
    labels_->Delete(names);
    return Ok();
  }

  // ---- Subscriber ----

  void ProcessEvent(const model::EventData& event) override {
    if (labels_) labels_->Update(event, name_);
  }

 private:
  // Sorts the enabled statistics into what CacheStatsLocked must compute and which scores to keep,
  // adding the inputs of each score. With only kAnomalyMin enabled, the layer computes the five
  // basic statistics, kStddev, kP25 and kP75.
  void FindRequiredStats() {
    std::set<StatType> required_other_stats{kCount, kSum, kAvg, kMax, kMin};
    std::set<StatType> quantiles;
    for (const auto& stat : def_.EnabledStats) {
      if (IsQuantile(stat)) {
        quantiles.insert(stat);
      } else if (stat == kAnomaly1) {
        anomalies_.emplace_back(stat, Anomaly::kZ);
        required_other_stats.insert({kAvg, kStddev});
      } else if (stat == kAnomaly2) {
        anomalies_.emplace_back(stat, Anomaly::kIQR);
        quantiles.insert({kP25, kP75});
      } else if (stat == kAnomalyMin) {
        anomalies_.emplace_back(stat, Anomaly::kMin);
        required_other_stats.insert({kAvg, kStddev});
        quantiles.insert({kP25, kP75});
      } else {
        required_other_stats.insert(stat);
      }
    }
    required_other_stats_ = Interned(std::move(required_other_stats));
    // std::set orders by name, which for the five quantiles is ascending order.
    required_quantiles_.assign(quantiles.begin(), quantiles.end());
  }

  // Under mu_.
  void AddToSketch(double value) {
    // A value the sketch refuses is logged only; it still counts in the layer's other statistics.
    if (auto added = sketch_->Add(value); !added) {
      logger_->Error("%s could not add value %f to percentile sketch, err: %v", name_, value,
                     added.error());
    }
  }

  double Cached(const StatType& s) const {
    auto it = cached_stats_.find(s);
    return it == cached_stats_.end() ? 0 : it->second;
  }

  // Measured from the layer's construction, not from Start. Scores are 0 until the period has
  // passed, and a period of zero never holds them back.
  bool InConfidencePeriod() const { return clock_.Now() - started_at_ < def_.ConfidencePeriod; }

  // Distance from the average in standard deviations, times the coefficient, capped at 100. With
  // average 50, deviation 5 and coefficient 10, the value 60 scores 10 * 10 / 5 = 20.
  double AnomalyZ(double x) const {
    if (InConfidencePeriod()) return 0;
    const double avg = Cached(kAvg);
    double s = Cached(kStddev);
    // The tolerance sets a floor under the deviation so that a nearly flat series does not score
    // small moves highly. With average 100, tolerance 0.1 and deviation 2, the divisor becomes 10,
    // and a value of 110 scores 10 instead of 50.
    if (def_.AnomalyTolerance > 0) s = NanMax(s, def_.AnomalyTolerance * avg);
    // With no spread there is nothing to measure against; returning 0 also avoids the division by
    // zero.
    if (s == 0) return 0;
    return NanMin(coefficient_ * std::fabs(x - avg) / s, 100);
  }

  // Distance from the midpoint of the two quartiles, relative to their spread. With quartiles 40
  // and 60 and coefficient 10, the centre is 50 and d is 200, so the value 60 scores 100 * 10 /
  // 200 = 5.
  double AnomalyIQR(double x) const {
    if (InConfidencePeriod()) return 0;
    const double p25 = Cached(kP25);
    const double p75 = Cached(kP75);
    const double centre = (p25 + p75) * 0.5;
    double spread = std::fabs(p75 - p25);
    if (def_.AnomalyTolerance > 0) spread = NanMax(spread, def_.AnomalyTolerance * centre);
    const double d = coefficient_ * spread;
    if (d == 0) return 0;
    return NanMin(100 * std::fabs(x - centre) / d, 100);
  }

  // std::max and std::min return their first argument when a comparison involves a NaN, so the
  // result would depend on argument order. These two give NaN whenever either side is one.
  static double NanMax(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    return std::max(a, b);
  }
  static double NanMin(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(a, b);
  }

  void CalculateAnomalyScores(double value) {
    if (anomalies_.empty()) return;
    // Add invalidates the cache, so scoring each value recomputes the statistics over all kept
    // points. Layers without anomaly statistics return above and avoid that cost.
    CacheStats();
    std::lock_guard lock(mu_);
    for (const auto& [stat, kind] : anomalies_) {
      double score = 0;
      switch (kind) {
        case Anomaly::kZ:
          score = AnomalyZ(value);
          break;
        case Anomaly::kIQR:
          score = AnomalyIQR(value);
          break;
        case Anomaly::kMin: {
          const double a1 = AnomalyZ(value);
          const double a2 = AnomalyIQR(value);
          score = NanMin(a1, a2);
          logger_->Trace("Anomaly1: %.2f, Anomaly2: %.2f, AnomalyMin: %.2f - layer name: %s", a1,
                         a2, score, name_);
          break;
        }
      }
      cached_stats_[stat] = score;
    }
  }

  void CacheStatsLocked() {
    // More than a saving: a repeated call with nothing added would otherwise replace
    // interval_sketch_ with the sketch that was just reset.
    if (cache_valid_) return;
    if (sketch_) {
      // The sketch passed upward holds the closed interval's values only: the next interval
      // starts empty, so that the aggregator never merges a value twice.
      interval_sketch_ = *sketch_;
      sketch_->Reset();
    }
    if (single_interval_) {
      const bool empty = current_count_ == 0;
      cached_stats_[kCount] = current_count_;
      cached_stats_[kSum] = current_sum_;
      // An empty interval reports 0 for the average and the extremes, instead of dividing by zero
      // or exposing the starting values of the minimum and maximum.
      cached_stats_[kAvg] = empty ? 0 : current_sum_ / current_count_;
      cached_stats_[kMax] = empty ? 0 : current_max_;
      cached_stats_[kMin] = empty ? 0 : current_min_;
      snap_count_ = current_count_;
      snap_sum_ = current_sum_;
      snapshot_valid_ = true;
    } else {
      const size_t n = points_.size();
      if (!required_quantiles_.empty()) {
        if (!sorted_valid_) {
          sorted_.clear();
          sorted_.reserve(n);
          for (const auto& p : points_) sorted_.push_back(p.val);
          std::sort(sorted_.begin(), sorted_.end());
          sorted_valid_ = true;
        }
        for (const auto& q : required_quantiles_) {
          // The lookup result is dereferenced directly, so each quantile FindRequiredStats can add
          // must have an entry in QuantileFractions.
          cached_stats_[q] = Quantile(sorted_, QuantileFractions().find(q.str())->second);
        }
      }
      // Summed afresh from the kept points, so retired values leave no rounding error behind.
      double sum = 0;
      double min = kHighest;
      double max = kLowest;
      for (const auto& p : points_) {
        sum += p.val;
        if (p.val < min) min = p.val;
        if (p.val > max) max = p.val;
      }
      const double mean = n == 0 ? 0 : sum / static_cast<double>(n);
      double variance = 0;
      // Needs the finished mean, hence a second pass, made only when the deviation is required.
      // The divisor is n, not n - 1: the values 2, 4 and 6 give a variance of 8 / 3.
      if (n > 0 && required_other_stats_->contains(kStddev)) {
        for (const auto& p : points_) variance += (p.val - mean) * (p.val - mean);
        variance /= static_cast<double>(n);
      }
      // A required statistic matching none of these branches gets no cached entry, and ReportStats
      // then passes over it.
      for (const auto& s : *required_other_stats_) {
        if (s == kAvg) {
          cached_stats_[s] = mean;
        } else if (s == kStddev) {
          cached_stats_[s] = std::sqrt(variance);
        } else if (s == kMin) {
          cached_stats_[s] = n == 0 ? 0 : min;
        } else if (s == kMax) {
          cached_stats_[s] = n == 0 ? 0 : max;
        } else if (s == kSum) {
          cached_stats_[s] = sum;
        } else if (s == kCount) {
          cached_stats_[s] = static_cast<double>(n);
        }
      }
    }
    logger_->Trace("layer calculated stats: %v. name: %s. statprefix: %s", CacheText(), name_,
                   stat_name_prefix_);
    cache_valid_ = true;
  }

  std::map<std::string, double> CacheText() const {
    std::map<std::string, double> out;
    for (const auto& [k, v] : cached_stats_) out[k.str()] = v;
    return out;
  }

  // Position (n + 1) q over the ascending values, counted from 1, interpolated linearly.
  static double Quantile(const std::vector<double>& v, double q) {
    const size_t n = v.size();
    if (n == 0) return 0;
    // For 10, 20, 30, 40 and q = 0.25 the position is 5 * 0.25 = 1.25, giving 10 + (20 - 10) *
    // 0.25 = 12.5. Positions before the first value or from the last one on return that end value,
    // which also keeps v[i - 1] and v[i] in range.
    const double pos = (static_cast<double>(n) + 1) * q;
    if (pos < 1) return v.front();
    if (pos >= static_cast<double>(n)) return v.back();
    const auto i = static_cast<size_t>(pos);
    return v[i - 1] + (v[i] - v[i - 1]) * (pos - static_cast<double>(i));
  }

  std::shared_ptr<runtime::Logger> logger_;
  // Held by reference, so the runtime's clock must outlive the layer.
  Clock& clock_;
  LayerDef def_;
  int idx_;
  std::string name_;
  std::string stat_name_prefix_;
  std::vector<KeyVal> custom_attrs_;
  bool report_in_prometheus_;
  std::string src_id_;
  std::shared_ptr<StatCollector> sc_;
  WallTime started_at_;
  bool should_report_;
  double coefficient_ = kDefaultCoefficient;

  mutable std::mutex mu_;
  WallTime last_rollup_time_{};
  bool rollup_skipped_ = false;
  bool single_interval_ = false;
  PointQueue points_;
  std::vector<double> sorted_;  // the values of points_ in ascending order, when valid
  bool sorted_valid_ = false;
  double current_sum_ = 0;
  double current_count_ = 0;
  double current_min_ = kHighest;
  double current_max_ = kLowest;
  // The running numbers the cache was computed from.
  double snap_count_ = 0;
  double snap_sum_ = 0;
  // Set by CacheStatsLocked and cleared by Retire. A Retire with no CacheStats since the last one
  // clears the running totals entirely.
  bool snapshot_valid_ = false;
  // Entries are overwritten, never erased, so an anomaly score stays until the next scored value.
  Stats cached_stats_;
  bool cache_valid_ = false;

  // Only for a layer that reports to the exposition (a source's layers number in the thousands).
  std::unique_ptr<LayerLabels> labels_;
  // The values since the last CacheStats, and those of the interval it closed.
  std::unique_ptr<percentile::Client> sketch_;
  std::optional<percentile::Client> interval_sketch_;

  std::vector<StatType> required_quantiles_;
  std::vector<std::pair<StatType, Anomaly>> anomalies_;
  // Shared by every layer that needs the same: a source's layers number in the thousands.
  std::shared_ptr<const std::set<StatType>> required_other_stats_;
};

}  // namespace

std::string LayerName(int idx, const LayerDef& def, std::string_view owner,
                      std::string_view prefix) {
  if (!owner.empty())
    return Sprintf("layer-%d %v:%v %s|%s", idx, def.Resolution, def.Retention, owner, prefix);
  return Sprintf("layer-%d %v:%v %s", idx, def.Resolution, def.Retention, prefix);
}

// With prefix "a" and statistic "s" the name is "a.s"; a definition whose StatNamePrefix is "b"
// makes it "a_b.s", which keeps layers under one prefix apart.
std::string LayerStatName(std::string_view prefix, const LayerDef& def, const StatType& stat) {
  if (!def.StatNamePrefix.empty()) {
    return Sprintf("%s_%s.%s", prefix, def.StatNamePrefix, stat.str());
  }
  return Sprintf("%s.%s", prefix, stat.str());
}

Result<std::shared_ptr<HistogramLayer>> NewLayer(const HistogramRuntime& runtime,
                                                 LayerParams params) {
  // Made ahead of the layer so that a failure comes back as an error, which a constructor could
  // not return.
  std::unique_ptr<percentile::Client> sketch;
  if (params.keeps_sketch) {
    auto made = percentile::NewClient(GetPercentileRelAcc());
    if (!made) return std::unexpected(made.error());
    sketch = std::move(*made);
  }
  return std::make_shared<LocalLayer>(runtime, std::move(params), std::move(sketch));
}

Result<std::vector<Stats>> CalculateForAll(const HistogramRuntime& runtime,
                                           const std::vector<StatType>& stats,
                                           const std::vector<double>& values, bool skip_zeros,
                                           double tolerance, double coefficient) {
  // A temporary layer replays the values in order. Add fills the cache while scoring, before it
  // stores the value, so a row describes the values preceding its own: for 10, 20, 30 with kAvg
  // and kAnomaly1, the averages are 0, 10 and 15.
  LayerParams params;
  params.def.Retention = std::chrono::hours(1);
  params.def.EnabledStats = stats;
  params.def.AnomalyTolerance = tolerance;
  params.def.AnomalyCoefficient = coefficient;
  auto layer = NewLayer(runtime, std::move(params));
  if (!layer) return std::unexpected(layer.error());
  std::vector<Stats> out;
  out.reserve(values.size());
  for (double v : values) {
    // A skipped zero yields no row and does not enter the layer, so the result can be shorter than
    // `values` and its indexes need not match.
    if (skip_zeros && v == 0) continue;
    (*layer)->Add(v, false, std::nullopt, nullptr, nullptr);
    Stats row;
    (*layer)->Lock();
    const Stats& cache = (*layer)->CachedStats();
    for (const auto& s : stats) {
      auto it = cache.find(s);
      row[s] = it == cache.end() ? 0 : it->second;
    }
    (*layer)->Unlock();
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace fq::metrics::histogram
