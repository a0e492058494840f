// Hooks for tests of the process's host address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::runtime {
class Logger;
}  // namespace fq::runtime

namespace fq::runtime::internal {

// GetVirtualNICNameSample over a given interface list, resolving links under `sys_class_net`
// (a folder path ending in "/").
std::string VirtualNICNameSample(Logger& logger, const Result<std::vector<std::string>>& names,
                                 std::string_view sys_class_net);

// Forgets the kept address and goes back to a fetch function that finds none, so that a test
// starts from a process that has not looked yet.
void ResetHostIPForTesting();

}  // namespace fq::runtime::internal
