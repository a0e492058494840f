/*
 * Builds the agent's counters and gauges and wraps the metricreg objects that hold their values. A
 * builder starts with attributes made from the runtime's tag and the host name, takes optional
 * settings, and its Build picks the storage: a plain counter or a rate window, a stored gauge or
 * one computed by a function. The wrapper and the registry share one inner object through
 * InternalMetric, so a counter stopped by the registry is stopped for the wrapper too. Attributes
 * are shared pointers, so the builder, its instruments and callers of Attr can all see one object
 * change.
 */
#include "fq/metrics/instruments.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "fq/base/format.h"
#include "fq/metrics/names.h"
#include "fq/runtime/host.h"

namespace fq::metrics {
namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Truncates toward zero; NaN adds nothing and values beyond the 64-bit range saturate, where a
// plain conversion would be undefined.
int64_t Truncate(double x) {
  // NaN is the one value unequal to itself; the range tests below are both false for it and would
  // let it reach the cast.
  if (!(x == x)) return 0;
  // The literal has no double of its own and rounds up to 2^63, so this catches every double from
  // 2^63 on. The next one down, 2^63 - 1024, still converts exactly.
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

std::string CountText(std::string_view label, double v) {
  if (label.empty()) return "";
  return Sprintf("%s: %f", label, v);
}

class CounterImpl final : public Counter {
 public:
  CounterImpl(std::string label, Attributes attr, std::shared_ptr<metricreg::Counter> inner)
      : lbl_(std::move(label)), attr_(std::move(attr)), counter_(std::move(inner)) {}

  // Truncation happens per call and fractions are not carried over: adding 0.5 twice leaves the
  // count as it was.
  void Add(double x) override { counter_->Inc(Truncate(x)); }
  double Get() const override { return static_cast<double>(counter_->Count()); }
  void Stop() override { counter_->Stop(); }
  std::string String() const override { return CountText(lbl_, Get()); }
  Attributes Attr() const override { return attr_; }
  std::shared_ptr<metricreg::Metric> InternalMetric() const override { return counter_; }
  std::string Label() const override { return lbl_; }
  metricreg::Counter* Inner() const { return counter_.get(); }

 private:
  std::string lbl_;
  Attributes attr_;
  std::shared_ptr<metricreg::Counter> counter_;
};

}  // namespace

// Two casts, because the counter may be another implementation, and one built here may hold the
// plain counter. The pointer returned belongs to the counter's window and must not outlive it.
RateWindow* CountingWindow(Counter& counter) {
  auto* built = dynamic_cast<CounterImpl*>(&counter);
  if (built == nullptr) return nullptr;
  auto* windowed = dynamic_cast<RateWindowCounter*>(built->Inner());
  return windowed != nullptr ? &windowed->window() : nullptr;
}

namespace {

class GaugeImpl final : public Gauge {
 public:
  GaugeImpl(std::string label, Attributes attr, std::shared_ptr<metricreg::GaugeFloat64> inner)
      : lbl_(std::move(label)), gauge_(std::move(inner)), attr_(std::move(attr)) {}

  double Get() const override { return gauge_->Value(); }
  void Set(double x) override { gauge_->Update(x); }
  void SetAttr(Attributes attr) override { attr_ = std::move(attr); }
  std::string String() const override { return CountText(lbl_, Get()); }
  Attributes Attr() const override { return attr_; }
  std::shared_ptr<metricreg::Metric> InternalMetric() const override { return gauge_; }
  std::string Label() const override { return lbl_; }

 private:
  std::string lbl_;
  std::shared_ptr<metricreg::GaugeFloat64> gauge_;
  Attributes attr_;
};

}  // namespace

const RateSpec* LookupRate(RateType rate) {
  using std::chrono::seconds;
  // A row's position is its RateType minus 1, so the rows must keep the order of the constants:
  // kFiveMinutes, 2, reads row 1 with 300 seconds.
  static const std::array<RateSpec, 4> table = {{
      {seconds(60), "one_minute"},
      {seconds(300), "five_minutes"},
      {seconds(600), "ten_minutes"},
      {seconds(3600), "one_hour"},
  }};
  if (rate < 1 || rate > 4) return nullptr;
  return &table[rate - 1];
}

CounterBuilder BuildCounter(const GaugeRuntime& runtime, std::vector<std::string> labels) {
  CounterBuilder b;
  b.labels_ = std::move(labels);
  const std::string& host = runtime::Hostname();
  b.attr_ = std::make_shared<model::ObservationAttributes>();
  b.attr_->Source = AgentCounterSource(runtime.GetTag(), host);
  b.attr_->SourceType = "agent";
  b.attr_->SourceName = host;
  return b;
}

// Replaces the prepared attributes whole, Source and SourceName included; Build then writes Name
// into the caller's object. With a null pointer the counter has no attributes.
CounterBuilder& CounterBuilder::WithAttr(Attributes attr) {
  attr_ = std::move(attr);
  return *this;
}

CounterBuilder& CounterBuilder::WithRate(RateType rate) {
  rate_type_ = rate;
  return *this;
}

CounterBuilder& CounterBuilder::WithRateAndResolution(RateType rate, int buckets) {
  rate_type_ = rate;
  resolution_ = buckets;
  return *this;
}

// Keeps the address alone, so the clock must still exist when Build runs.
CounterBuilder& CounterBuilder::WithClock(Clock& clock) {
  clock_ = &clock;
  return *this;
}

CounterBuilder& CounterBuilder::InWindowGroup(RateWindowGroup& group) {
  group_ = &group;
  return *this;
}

Result<std::shared_ptr<Counter>> CounterBuilder::Build() {
  std::shared_ptr<metricreg::Counter> inner;
  if (rate_type_ != kNoRate) {
    const RateSpec* spec = LookupRate(rate_type_);
    if (spec == nullptr) return Errorf("unknown rate type %d", static_cast<int>(rate_type_));
    Clock& clock = clock_ ? *clock_ : SystemClock();
    auto window = group_ ? std::make_unique<RateWindow>(spec->interval, clock, *group_)
                         : std::make_unique<RateWindow>(spec->interval, clock);
    // Zero means that no resolution was asked for. Any other number, a negative one included, goes
    // to the window to accept or refuse.
    if (resolution_ != 0) {
      if (auto set = window->WithResolution(resolution_); !set) return set.error();
    }
    // Appended after the checks, so a failed Build leaves the label parts alone. Parts "a" and "b"
    // with kOneMinute give "a.b.one_minute".
    labels_.emplace_back(spec->suffix);
    inner = std::make_shared<RateWindowCounter>(std::move(window));
  } else {
    inner = std::make_shared<metricreg::StandardCounter>();
  }
  std::string label = Join(labels_, ".");
  // Counters built with the same attribute object share it, and it carries the name of the latest
  // build. The copy must come before label is moved from below.
  if (attr_) attr_->Name = label;
  return std::shared_ptr<Counter>(std::make_shared<CounterImpl>(std::move(label), attr_, inner));
}

GaugeBuilder BuildGauge(const GaugeRuntime& runtime, const std::vector<std::string>& labels) {
  GaugeBuilder b;
  b.lbl_ = Join(labels, "/");
  const std::string& host = runtime::Hostname();
  b.attr_ = std::make_shared<model::ObservationAttributes>();
  b.attr_->Source = AgentGaugeSource(runtime.GetTag(), host);
  b.attr_->SourceType = "agent";
  b.attr_->Name = b.lbl_;
  b.attr_->SourceName = host;
  return b;
}

// Unlike the counter's Build, the gauge's does not write Name, so the name in the caller's object
// stays.
GaugeBuilder& GaugeBuilder::WithAttr(Attributes attr) {
  attr_ = std::move(attr);
  return *this;
}

GaugeBuilder& GaugeBuilder::WithFunc(std::function<double()> fn) {
  fn_ = std::move(fn);
  return *this;
}

std::shared_ptr<Gauge> GaugeBuilder::Build() {
  std::shared_ptr<metricreg::GaugeFloat64> inner;
  if (fn_) {
    // Copied rather than moved, so the builder keeps its function for another Build.
    inner = std::make_shared<metricreg::FunctionalGaugeFloat64>(fn_);
  } else {
    inner = std::make_shared<metricreg::StandardGaugeFloat64>();
  }
  return std::make_shared<GaugeImpl>(lbl_, attr_, std::move(inner));
}

}  // namespace fq::metrics
