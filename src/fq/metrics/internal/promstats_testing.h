// Hooks for tests of the Prometheus exposition's package state.
#pragma once

namespace fq::metrics::promstats::internal {

// Goes back to the process's default logger, so that a test's logger may end.
void ResetLoggerForTesting();
// Forgets every traffic series, so that a test counts from zero whatever ran before it in the
// process. Not while anything adds to them.
void ResetTrafficForTesting();

}  // namespace fq::metrics::promstats::internal
