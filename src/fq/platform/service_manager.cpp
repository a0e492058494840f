/*
 * Stands in for a service manager on hosts without one: creating the facility succeeds, but its
 * operations return errors that share one explanation.
 */
#include "fq/platform/service_manager.h"

#include "fq/base/format.h"

namespace fq::platform {

namespace {

// Continues a sentence: callers put its subject in front, as in "running as a service needs the
// Windows service manager".
constexpr std::string_view kNoServiceManager =
    "needs the Windows service manager, which this host does not have: run the agent in the "
    "console (without -s), under a supervisor of your own";

class NoServiceManager final : public ServiceFacility {
 public:
  Result<void> Control(std::string_view command) override { return ControlService(command); }
  Result<void> Run(ServiceProgram&) override {
    return Errorf("running as a service %s", kNoServiceManager);
  }
  Result<std::string> AppPath() override {
    return Errorf("the service's installation folder %s", kNoServiceManager);
  }
};

}  // namespace

bool ServiceManagerAvailable() { return false; }

bool IsInteractive() { return true; }

Result<void> ControlService(std::string_view command) {
  return Errorf("service control command %q %s", command, kNoServiceManager);
}

// The definition is ignored; failure shows only when an operation is called.
Result<std::unique_ptr<ServiceFacility>> NewServiceFacility(const ServiceDefinition&) {
  return std::unique_ptr<ServiceFacility>(std::make_unique<NoServiceManager>());
}

}  // namespace fq::platform
