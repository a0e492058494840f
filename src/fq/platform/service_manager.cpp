#include "fq/platform/service_manager.h"

#include "fq/base/format.h"

namespace fq::platform {

bool ServiceManagerAvailable() { return false; }

bool IsInteractive() { return true; }

Result<void> ControlService(std::string_view command) {
  return Errorf(
      "service control command %q needs the Windows service manager, which this host does not "
      "have: run the agent in the console (without -s), under a supervisor of your own",
      command);
}

}  // namespace fq::platform
