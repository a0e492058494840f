// Counters a streaming processor keeps beside its frame's: they run on through a Stop and their
// counts run out with their windows.
#pragma once

#include <memory>
#include <string_view>

#include "fq/base/error.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/metrics/instruments.h"

namespace fq::graph::processors {

// A counter labelled "<processor>.<word>.<window suffix>" with the agent's statistics
// attributes, ticking on the view's clock.
Result<std::shared_ptr<metrics::Counter>> BuildWindowCounter(const frame::ProcessorView& rt,
                                                             std::string_view processor_name,
                                                             std::string_view word,
                                                             metrics::RateType rate);

// The "last_ten_min_err_count" of a processor. Errors are written to the log only while fewer
// than ten fall in the window, so a condition that fails for every item cannot flood the log.
class ErrorWindow {
 public:
  static Result<ErrorWindow> New(const frame::ProcessorView& rt, std::string_view processor_name);
  // Counts one error; true when it may still be logged.
  bool Count() const {
    counter_->Add(1);
    return counter_->Get() < 10;
  }
  double Get() const { return counter_->Get(); }

 private:
  std::shared_ptr<metrics::Counter> counter_;
};

inline constexpr std::string_view kLastTenMinErrCount = "last_ten_min_err_count";

}  // namespace fq::graph::processors
