// The operating system's service manager, as the agent's entry sees it. Only the Windows service
// manager runs the agent as a service; elsewhere the agent always runs in the console.
#pragma once

#include <string_view>

#include "fq/base/error.h"

namespace fq::platform {

inline constexpr std::string_view kServiceName = "fernquill";
inline constexpr std::string_view kServiceDisplayName = "FernQuill Agent";

// Whether a service manager that can run the agent exists on this host.
bool ServiceManagerAvailable();
// False when the service manager started the process.
bool IsInteractive();
// Runs a service control command (start, stop, restart, install, uninstall).
Result<void> ControlService(std::string_view command);

}  // namespace fq::platform
