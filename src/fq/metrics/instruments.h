// The agent's own counters and gauges, built with builders that fill in the observation
// attributes under which a registry reports them. Add and Set are one atomic operation each,
// without a lock and without allocating.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/metrics/metricreg.h"
#include "fq/metrics/rate_window.h"
#include "fq/model/observation.h"

namespace fq::metrics {

// A rate window: 0 none, 1 one minute, 2 five minutes, 3 ten minutes, 4 one hour.
using RateType = int8_t;
inline constexpr RateType kNoRate = 0;
inline constexpr RateType kOneMinute = 1;
inline constexpr RateType kFiveMinutes = 2;
inline constexpr RateType kTenMinutes = 3;
inline constexpr RateType kOneHour = 4;

struct RateSpec {
  Duration interval{0};
  std::string_view suffix;
};
// The window's interval and label suffix; nullptr for a RateType outside 1 to 4.
const RateSpec* LookupRate(RateType rate);

using Attributes = std::shared_ptr<model::ObservationAttributes>;

// What a registry needs of an instrument.
class Registerable {
 public:
  virtual ~Registerable() = default;
  virtual Attributes Attr() const = 0;
  virtual std::shared_ptr<metricreg::Metric> InternalMetric() const = 0;
  virtual std::string Label() const = 0;
};

class Counter : public Registerable {
 public:
  // Adds x truncated toward zero (2.7 adds 2, -1.5 subtracts 1).
  virtual void Add(double x) = 0;
  // The total since made or last stopped; for a windowed counter, the window total.
  virtual double Get() const = 0;
  // Sets the count to 0; a windowed counter's ticking task ends.
  virtual void Stop() = 0;
  // "" for an empty label, else "<label>: <count %f>".
  virtual std::string String() const = 0;
};

// The window a windowed counter built here counts in, for a caller that adds to it once per item:
// Incr(n) on it is what Add(n) does for a whole n. nullptr for any other counter.
RateWindow* CountingWindow(Counter& counter);

class Gauge : public Registerable {
 public:
  virtual double Get() const = 0;
  // Stores x; a gauge built with a function ignores it.
  virtual void Set(double x) = 0;
  virtual void SetAttr(Attributes attr) = 0;
  virtual std::string String() const = 0;
};

// The runtime view the builders need: the agent's tag.
class GaugeRuntime {
 public:
  virtual ~GaugeRuntime() = default;
  virtual std::string GetTag() const = 0;
};

// The view of a component whose gauges all carry one tag.
class FixedTagGauges final : public GaugeRuntime {
 public:
  explicit FixedTagGauges(std::string tag) : tag_(std::move(tag)) {}
  std::string GetTag() const override { return tag_; }

 private:
  std::string tag_;
};

class CounterBuilder {
 public:
  // Builds a counter labelled with the parts joined by "."; a rate window appends its suffix
  // to the builder's own parts (so building twice appends it twice). Fails for a rate outside
  // 1 to 4 or a resolution below 1.
  Result<std::shared_ptr<Counter>> Build();
  CounterBuilder& WithAttr(Attributes attr);
  CounterBuilder& WithRate(RateType rate);
  CounterBuilder& WithRateAndResolution(RateType rate, int buckets);
  // The clock windowed counters tick on (the system clock unless set).
  CounterBuilder& WithClock(Clock& clock);
  // A windowed counter's window counts in `group` while it has room (the counts stay with the
  // window, so the group may go first).
  CounterBuilder& InWindowGroup(RateWindowGroup& group);

  const std::vector<std::string>& labels() const { return labels_; }
  const Attributes& attr() const { return attr_; }

 private:
  friend CounterBuilder BuildCounter(const GaugeRuntime&, std::vector<std::string>);
  std::vector<std::string> labels_;
  RateType rate_type_ = kNoRate;
  int resolution_ = 0;
  Attributes attr_;
  Clock* clock_ = nullptr;
  RateWindowGroup* group_ = nullptr;
};

// A builder with attributes Source "<tag>|stat|<host>|agent|<host>", SourceType "agent" and
// SourceName the host; Name is written by Build.
CounterBuilder BuildCounter(const GaugeRuntime& runtime, std::vector<std::string> labels);

class GaugeBuilder {
 public:
  std::shared_ptr<Gauge> Build();
  GaugeBuilder& WithAttr(Attributes attr);
  GaugeBuilder& WithFunc(std::function<double()> fn);

  const std::string& label() const { return lbl_; }
  const Attributes& attr() const { return attr_; }

 private:
  friend GaugeBuilder BuildGauge(const GaugeRuntime&, const std::vector<std::string>&);
  std::string lbl_;
  Attributes attr_;
  std::function<double()> fn_;
};

// A builder labelled with the parts joined by "/", attributes Source
// "<tag>|systat|<host>|agent|<host>", SourceType "agent", Name the label, SourceName the host.
GaugeBuilder BuildGauge(const GaugeRuntime& runtime, const std::vector<std::string>& labels);

// The registry package's view of a rate window: Inc adds, Count is the window total, Stop ends
// the ticking task.
class RateWindowCounter final : public metricreg::Counter {
 public:
  explicit RateWindowCounter(std::unique_ptr<RateWindow> window) : window_(std::move(window)) {}
  void Clear() override {}
  int64_t Count() const override { return window_->Rate(); }
  void Dec(int64_t) override {}
  void Inc(int64_t n) override { window_->Incr(n); }
  void Stop() override { window_->Stop(); }
  RateWindow& window() { return *window_; }

 private:
  std::unique_ptr<RateWindow> window_;
};

}  // namespace fq::metrics
