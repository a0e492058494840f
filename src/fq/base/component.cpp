/*
 * Builds the basic health report and turns a context's deadline into the time remaining.
 */
#include "fq/base/component.h"

#include <algorithm>

#include "fq/base/clock.h"

namespace fq {

fq::Health LifecycleHealth(std::string_view component, bool running, std::string_view last_error) {
  fq::Health h;
  h.Status = std::string(running ? kHealthOK : kHealthNOK);
  h.Metrics.Set("component", Value(component));
  h.Metrics.Set("running", Value(running));
  if (!last_error.empty()) h.Metrics.Set("last_error", Value(last_error));
  return h;
}

Duration TimeLeft(const Context& deadline, Duration fallback) {
  const auto at = deadline.Deadline();
  if (!at) return fallback;
  // Measured on the context's own clock, so under a FakeClock the remainder shrinks only when a
  // test advances it.
  return std::max(Duration::zero(),
                  std::chrono::duration_cast<Duration>(*at - deadline.clock().Now()));
}

}  // namespace fq
