// The agent as an operating-system service: runs a control command given with -s, or, when the
// service manager starts the program, runs the agent runner with the configuration beside the
// installed program and stops it (within 5 s) when the service is stopped.
//
//   ServiceHandler handler(md, {});
//   if (auto r = handler.Handle(flags.service); !r) logger.Fatal("%s", r.error().message());
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/agent/runner/metadata.h"
#include "fq/agent/runner/runner.h"
#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/platform/service_manager.h"

namespace fq::agent {

inline constexpr Duration kServiceStopPeriod = std::chrono::seconds(5);

// The control commands, in the order they are listed to the user.
inline constexpr std::string_view kServiceCommands[] = {"start", "stop", "restart", "install",
                                                        "uninstall"};

struct ServiceHandlerOptions {
  // Makes the facility; platform::NewServiceFacility when empty.
  std::function<Result<std::unique_ptr<platform::ServiceFacility>>(
      const platform::ServiceDefinition&)>
      new_facility;
  // Given to the runner the service start makes.
  RunnerOptions runner;
};

class ServiceHandler final : public platform::ServiceProgram {
 public:
  ServiceHandler(Metadata md, ServiceHandlerOptions options);
  ~ServiceHandler() override;

  // Runs `command` (twice at most) or, when it is empty, the service; the error is the text the
  // process must end with at fatal level.
  Result<void> Handle(std::string_view command);

  // The service manager's callbacks.
  Result<void> Start() override;
  Result<void> Stop() override;

 private:
  Result<void> InitService();
  Result<void> ControlService(std::string_view command);
  Result<void> RunService();

  Metadata md_;
  ServiceHandlerOptions options_;
  runtime::Logger& logger_;
  std::unique_ptr<platform::ServiceFacility> svc_;
  std::mutex mu_;  // what Start made, read by Stop on the service manager's other task
  std::unique_ptr<AgentRunner> ar_;
  CancelFunc cancel_;
  std::shared_ptr<Channel<bool>> stopped_;
  Task run_;
};

}  // namespace fq::agent
