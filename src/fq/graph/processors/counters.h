// The counters the aggregating processors keep beside their groups.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/metrics/instruments.h"

namespace fq::graph::processors {

// "<name>.<what>" counted over a one-hour window on `clock`, its gauges tagged `tag`. Where the
// window cannot be built the counter counts nothing, so a processor never checks for null.
std::shared_ptr<metrics::Counter> HourCounter(std::string_view tag, Clock& clock,
                                              const std::string& name, const char* what);

}  // namespace fq::graph::processors
