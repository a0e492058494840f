// Hooks for tests of the process's host address.
#pragma once

namespace fq::runtime::internal {

// Forgets the kept address and goes back to a fetch function that finds none, so that a test
// starts from a process that has not looked yet.
void ResetHostIPForTesting();

}  // namespace fq::runtime::internal
