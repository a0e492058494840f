// Where the parts both generations' runs share stand in a run's stop order.
#pragma once

#include <cstdint>
#include <limits>

namespace fq::agent {

// The cursor store stops after everything that may still finish lines (the graph, the clients
// its outputs send through), so its last save holds every line finished before the run ended.
inline constexpr int64_t kCursorStopPriority = std::numeric_limits<int64_t>::min() + 1;

}  // namespace fq::agent
