// A small Prometheus client: counter and gauge vectors with series looked up by label values,
// series deletion, a registry of metric families and their text exposition (format 0.0.4, with
// HELP and TYPE lines and the format's escaping).
//
// Series lookup is one hash lookup under a shared lock; a new series is made under the
// exclusive lock. Updating a series is one atomic operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fq/base/error.h"

namespace fq::metrics::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// namespace_subsystem_name, leaving out empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

enum class MetricType { kCounter, kGauge, kHistogram };

using Labels = std::map<std::string, std::string>;

// One counter series: only grows.
class Counter {
 public:
  // Adds v; a negative or NaN v is refused (false) and changes nothing.
  bool Add(double v) {
    if (!(v >= 0)) return false;
    value_.fetch_add(v, std::memory_order_relaxed);
    return true;
  }
  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// One gauge series.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Sub(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A metric family: what a registry exposes.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& FQName() const = 0;
  virtual const std::string& Help() const = 0;
  virtual MetricType Type() const = 0;
  virtual const std::vector<std::string>& LabelNames() const = 0;
  struct Sample {
    std::vector<std::string> label_values;  // in LabelNames() order
    double value = 0;
    // Histograms: "_bucket" (with `le`), "_sum" or "_count" after the family's name.
    std::string suffix{};
    std::string le{};
  };
  virtual std::vector<Sample> Collect() const = 0;
};

namespace internal {
struct SeriesTable;
struct Entry;
}  // namespace internal

// The series of every family of a group for one set of label values (GroupWithLabelValues):
// it keeps them alive while held, like a series handle.
template <class S>
class SeriesGroup {
 public:
  SeriesGroup() = default;
  SeriesGroup(std::shared_ptr<const void> owner, std::span<S> series)
      : owner_(std::move(owner)), series_(series) {}
  bool empty() const { return series_.empty(); }
  size_t size() const { return series_.size(); }
  S& operator[](size_t i) const { return series_[i]; }
  S* begin() const { return series_.data(); }
  S* end() const { return series_.data() + series_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<S> series_;
};

template <class S>
class Vec final : public Collector {
 public:
  // The family opts.Namespace_opts.Subsystem_opts.Name with the given label names (in the order
  // label values are given). Names are checked when the vector is registered.
  Vec(Opts opts, std::vector<std::string> label_names);
  // Family `member` of a group whose series live in `table` (see NewCounterVecGroup).
  Vec(Opts opts, std::vector<std::string> label_names, std::shared_ptr<internal::SeriesTable> table,
      size_t member);
  ~Vec() override;

  // The series for these label values (made on first use): nullptr when their number differs
  // from the label names' or a value is not valid UTF-8. The handle keeps the series alive for
  // as long as it is held, past a Delete or Reset and past the vector itself.
  std::shared_ptr<S> WithLabelValues(std::span<const std::string_view> values);
  std::shared_ptr<S> WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Result<std::shared_ptr<S>> GetMetricWithLabelValues(std::span<const std::string_view> values);
  // For a member of a group: the series of every family of the group for these label values,
  // in the group's order (one lookup, and their values share a cache line); empty where
  // WithLabelValues gives nullptr.
  SeriesGroup<S> GroupWithLabelValues(std::span<const std::string_view> values);
  SeriesGroup<S> GroupWithLabelValues(std::initializer_list<std::string_view> values) {
    return GroupWithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  // For a member of a counter group: adds amounts[i] to the series of family i for these label
  // values, within the lookup (no handle is made, which the readers of lines would pay for on
  // every call). False where GroupWithLabelValues gives an empty group.
  bool GroupAdd(std::span<const std::string_view> values,
                std::span<const double> amounts) requires std::is_same_v<S, Counter>;
  // The series for exactly this label set.
  Result<std::shared_ptr<S>> GetMetricWith(const Labels& labels);
  // Removes the series with exactly this label set; false when there is none. A handle taken
  // before stays usable, but its series is no longer exposed: a later lookup makes a new one.
  bool Delete(const Labels& labels);
  bool DeleteLabelValues(std::span<const std::string_view> values);
  void Reset();
  size_t Size() const;

  const std::string& FQName() const override { return fq_name_; }
  const std::string& Help() const override { return help_; }
  MetricType Type() const override;
  const std::vector<std::string>& LabelNames() const override { return label_names_; }
  std::vector<Sample> Collect() const override;

 private:
  std::string fq_name_;
  std::string help_;
  // The entry for these label values, made on first use; nullptr as WithLabelValues.
  std::shared_ptr<internal::Entry> Find(std::span<const std::string_view> values);

  std::vector<std::string> label_names_;
  std::shared_ptr<internal::SeriesTable> table_;
  size_t member_ = 0;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);
// Counter families (at most kMaxGroup) with the same label names that are always updated
// together: they share one series table, so a series made in one exists in all (at 0), and
// GroupWithLabelValues on any of them finds the counters of all with one lookup. Each is
// registered and exposed as a family of its own.
inline constexpr size_t kMaxGroup = 4;
std::vector<std::shared_ptr<CounterVec>> NewCounterVecGroup(std::vector<Opts> families,
                                                            std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);

// One histogram series: observations counted into cumulative buckets, with their sum.
class Histogram {
 public:
  explicit Histogram(std::span<const double> upper_bounds);
  void Observe(double v);
  // Per bucket (the upper bounds' order, then +Inf), cumulative.
  std::vector<uint64_t> CumulativeCounts() const;
  double Sum() const;
  uint64_t Count() const;

 private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, +Inf last; not cumulative
  double sum_ = 0;
  uint64_t count_ = 0;
};

// A histogram family: series by label values, every series with the same bucket bounds.
class HistogramVec final : public Collector {
 public:
  // Bounds must ascend; the +Inf bucket is implied.
  HistogramVec(Opts opts, std::vector<double> buckets, std::vector<std::string> label_names);

  // The series for these label values (made on first use): nullptr when their number differs
  // from the label names' or a value is not valid UTF-8.
  Histogram* WithLabelValues(std::span<const std::string_view> values);
  Histogram* WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  size_t Size() const;
  const std::vector<double>& Buckets() const { return buckets_; }

  const std::string& FQName() const override { return fq_name_; }
  const std::string& Help() const override { return help_; }
  MetricType Type() const override { return MetricType::kHistogram; }
  const std::vector<std::string>& LabelNames() const override { return label_names_; }
  // Per series, in this order: one "_bucket" sample per bound and +Inf, "_sum", "_count".
  std::vector<Sample> Collect() const override;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<double> buckets_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> series_;
};

std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts, std::vector<double> buckets,
                                              std::vector<std::string> label_names);

class Registry {
 public:
  // Refuses an invalid metric or label name and a second family of the same name.
  Result<void> Register(std::shared_ptr<Collector> collector);
  // False when the collector was not registered.
  bool Unregister(const Collector& collector);
  // The text exposition of every family, sorted by name; series sorted by label values.
  std::string Gather() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>, std::less<>> collectors_;
};

// Text exposition helpers.
void AppendEscapedHelp(std::string& out, std::string_view help);
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// "+Inf", "-Inf", "NaN", else the shortest text that reads back as v.
void AppendSampleValue(std::string& out, double v);
void WriteFamily(std::string& out, const Collector& collector);

}  // namespace fq::metrics::prom
