/*
 * Builds rate counters labelled with a processor's name and a word, and wraps one of them as the
 * processor's error window.
 */
#include "fq/graph/processors/window_counter.h"

namespace fq::graph::processors {
Result<std::shared_ptr<metrics::Counter>> BuildWindowCounter(const frame::Runtime& rt,
                                                             std::string_view processor_name,
                                                             std::string_view word,
                                                             metrics::RateType rate) {
  metrics::FixedTagGauges tags(rt.GetTag());
  // A runtime without a clock falls back to the system clock, so callers may leave it null.
  Clock& clock = rt.clock != nullptr ? *rt.clock : SystemClock();
  return metrics::BuildCounter(tags, {std::string(processor_name), std::string(word)})
      .WithRate(rate)
      .WithClock(clock)
      .Build();
}

// Fills counter_, which Count() and Get() dereference unchecked; a default-constructed ErrorWindow
// has none and must not be used.
Result<ErrorWindow> ErrorWindow::New(const frame::Runtime& rt, std::string_view processor_name) {
  auto c = BuildWindowCounter(rt, processor_name, kLastTenMinErrCount, metrics::kTenMinutes);
  if (!c) return std::unexpected(c.error());
  ErrorWindow w;
  w.counter_ = std::move(*c);
  return w;
}

}  // namespace fq::graph::processors
