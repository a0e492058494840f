// What the stat processors and the threshold checker take from the run.
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/model/contracts.h"
#include "fq/model/records.h"
#include "fq/runtime/logger.h"

namespace fq::workflow::statprocessors {

class StatProcessorView {
 public:
  virtual ~StatProcessorView() = default;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  // What the calculators' histograms are made with; outlives every histogram.
  virtual const metrics::histogram::HistogramRuntime& HistogramRuntime() const = 0;
  // No threshold is checked until this long after InitTime.
  virtual Duration GetGracePeriod() const = 0;
  virtual WallTime InitTime() const = 0;
  // "standalone" when none was set.
  virtual model::AgentMode GetAgentMode() const = 0;
  // Absent when the run has none.
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
};

}  // namespace fq::workflow::statprocessors
