// The operating system's service manager, as the agent's entry sees it. Only the Windows service
// manager runs the agent as a service; elsewhere the agent always runs in the console, and the
// facility below refuses every command, saying so.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::platform {

inline constexpr std::string_view kServiceName = "fernquill";
inline constexpr std::string_view kServiceDisplayName = "FernQuill Agent";
inline constexpr std::string_view kServiceDescription = "FernQuill Agent";

// Whether a service manager that can run the agent exists on this host.
bool ServiceManagerAvailable();
// False when the service manager started the process.
bool IsInteractive();
// Runs a service control command (start, stop, restart, install, uninstall).
Result<void> ControlService(std::string_view command);

// The program the service manager starts and stops.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Returns at once; an error fails the service start.
  virtual Result<void> Start() = 0;
  // An error tells the service manager the program did not stop in time.
  virtual Result<void> Stop() = 0;
};

struct ServiceDefinition {
  std::string name{kServiceName};
  std::string display_name{kServiceDisplayName};
  std::string description{kServiceDescription};
};

// The service-control facility for one service definition.
class ServiceFacility {
 public:
  virtual ~ServiceFacility() = default;
  // Runs one control command; any text but the five commands is an error.
  virtual Result<void> Control(std::string_view command) = 0;
  // Runs `program` under the service manager until the manager stops it.
  virtual Result<void> Run(ServiceProgram& program) = 0;
  // The installation folder the service was registered with (the registry value AppPath).
  virtual Result<std::string> AppPath() = 0;
};

// This host's facility; on hosts without the Windows service manager every operation fails
// with an error that says so.
Result<std::unique_ptr<ServiceFacility>> NewServiceFacility(const ServiceDefinition& definition);

}  // namespace fq::platform
