// The statistics server's process-wide state, for the server's own files and tests.
#pragma once

namespace fq::metrics::exp::internal {

// Marks the server started (or not) without serving: lets tests publish and read the
// documents without a port.
void SetStartedForTesting(bool started);

}  // namespace fq::metrics::exp::internal
