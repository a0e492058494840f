/*
 * Builds one-hour rate counters on the caller's clock and swaps in an inert one when the metrics
 * library refuses the build. The build error itself is not passed on or logged here.
 */
#include "fq/graph/processors/counters.h"

#include "fq/base/format.h"

namespace fq::graph::processors {
namespace {

// Stands in when a counter cannot be built.
class ZeroCounter final : public metrics::Counter {
 public:
  explicit ZeroCounter(std::string label) : label_(std::move(label)) {}
  metrics::Attributes Attr() const override { return nullptr; }
  std::shared_ptr<metrics::metricreg::Metric> InternalMetric() const override { return nullptr; }
  std::string Label() const override { return label_; }
  // Drops the amount, so Get stays at 0 however often a processor adds.
  void Add(double) override {}
  double Get() const override { return 0; }
  void Stop() override {}
  std::string String() const override { return ""; }

 private:
  std::string label_;
};

}  // namespace

std::shared_ptr<metrics::Counter> HourCounter(std::string_view tag, Clock& clock,
                                              const std::string& name, const char* what) {
  metrics::FixedTagGauges view{std::string(tag)};
  auto built = metrics::BuildCounter(view, {name, what})
                   .WithRate(metrics::kOneHour)
                   .WithClock(clock)
                   .Build();
  // Keeps a readable label: name "top" and what "items" give "top.items.one_hour".
  if (!built) return std::make_shared<ZeroCounter>(Sprintf("%s.%s.one_hour", name, what));
  return *built;
}

}  // namespace fq::graph::processors
