// Hooks for tests of the Prometheus exposition's package state.
#pragma once

namespace fq::metrics::promstats::internal {

// Goes back to the process's default logger, so that a test's logger may end.
void ResetLoggerForTesting();

}  // namespace fq::metrics::promstats::internal
