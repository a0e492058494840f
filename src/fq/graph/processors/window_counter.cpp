#include "fq/graph/processors/window_counter.h"

namespace fq::graph::processors {
namespace {

class TagView final : public metrics::GaugeRuntime {
 public:
  explicit TagView(const frame::Runtime& rt) : rt_(rt) {}
  std::string GetTag() const override { return rt_.GetTag(); }

 private:
  const frame::Runtime& rt_;
};

}  // namespace

Result<std::shared_ptr<metrics::Counter>> BuildWindowCounter(const frame::Runtime& rt,
                                                             std::string_view processor_name,
                                                             std::string_view word,
                                                             metrics::RateType rate) {
  TagView tags(rt);
  Clock& clock = rt.clock != nullptr ? *rt.clock : SystemClock();
  return metrics::BuildCounter(tags, {std::string(processor_name), std::string(word)})
      .WithRate(rate)
      .WithClock(clock)
      .Build();
}

Result<ErrorWindow> ErrorWindow::New(const frame::Runtime& rt, std::string_view processor_name) {
  auto c = BuildWindowCounter(rt, processor_name, kLastTenMinErrCount, metrics::kTenMinutes);
  if (!c) return std::unexpected(c.error());
  ErrorWindow w;
  w.counter_ = std::move(*c);
  return w;
}

}  // namespace fq::graph::processors
