#include "fq/agent/runner/service.h"

#include <filesystem>
#include <thread>

#include "fq/base/format.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::agent {

namespace {

std::string CommandList() {
  std::string out = "[";
  for (std::string_view c : kServiceCommands) {
    if (out.size() > 1) out += " ";
    out += c;
  }
  return out + "]";
}

}  // namespace

ServiceHandler::ServiceHandler(Metadata md, ServiceHandlerOptions options)
    : md_(std::move(md)),
      options_(std::move(options)),
      logger_(md_.Logger != nullptr ? *md_.Logger : runtime::GetDefaultLogger()) {
  md_.Logger = &logger_;
  if (!options_.new_facility) options_.new_facility = platform::NewServiceFacility;
}

ServiceHandler::~ServiceHandler() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
  }
  if (run_.joinable()) run_.Join();
}

Result<void> ServiceHandler::InitService() {
  auto svc = options_.new_facility(platform::ServiceDefinition{});
  if (!svc) return svc.error();
  svc_ = std::move(*svc);
  return Ok();
}

Result<void> ServiceHandler::Handle(std::string_view command) {
  if (auto r = InitService(); !r) {
    return Errorf("Failed to initialize agent service, err: %v", r.error());
  }
  if (!command.empty()) {
    logger_.Info("Running agent in service control command mode");
    if (auto r = ControlService(command); !r) {
      logger_.Info("Failed to control service, will try again, err: %v", r.error());
      if (auto again = ControlService(command); !again) {
        return Errorf("Failed to control service, err: %v", again.error());
      }
    }
    return Ok();
  }
  if (auto r = RunService(); !r) return Errorf("Unable to run service: %v", r.error());
  return Ok();
}

Result<void> ServiceHandler::ControlService(std::string_view command) {
  md_.Mode = RunMode::kServiceControl;
  if (auto r = svc_->Control(command); !r) {
    return Errorf("Control command %q failed with err: %v. Valid commands: %v", command, r.error(),
                  CommandList());
  }
  return Ok();
}

Result<void> ServiceHandler::RunService() {
  md_.Mode = RunMode::kService;
  logger_.Info("Running agent as service");
  if (auto r = svc_->Run(*this); !r) {
    logger_.Error("Failed to run service, err: %v", r.error());
    return r;
  }
  return Ok();
}

Result<void> ServiceHandler::Start() {
  auto app_path = svc_->AppPath();
  if (!app_path) {
    logger_.Error("Failed to get service working directory, err: %v", app_path.error());
    return app_path.error();
  }
  Metadata md = md_;
  md.Mode = RunMode::kService;
  md.AppPath = *app_path;
  md.ConfPath = (std::filesystem::path(*app_path) / "config.yml").string();
  auto runner = std::make_unique<AgentRunner>(md, options_.runner);
  if (auto r = runner->InitGlobals(); !r) {
    logger_.Error("Failed to initialize agent runner, err: %v", r.error());
    return r;
  }
  auto [root, cancel] = WithCancel(Background());
  auto [self, cancel_self] = WithCancel(root);
  // Holds one value, so the runner's end is seen even before Stop waits for it.
  auto stopped = std::make_shared<Channel<bool>>(1);
  std::lock_guard lock(mu_);
  ar_ = std::move(runner);
  cancel_ = cancel;
  stopped_ = stopped;
  AgentRunner* ar = ar_.get();
  run_ =
      runtime::StartTask(logger_, "agent.Runner",
                         [this, ar, root = root, self = self, cancel_self = cancel_self, stopped] {
                           if (auto r = ar->Run(root, self, cancel_self, *stopped); !r) {
                             logger_.Fatal("%s", r.error().message());
                           }
                         });
  return Ok();
}

Result<void> ServiceHandler::Stop() {
  logger_.Info("Exiting because service is stopped");
  std::shared_ptr<Channel<bool>> stopped;
  {
    std::lock_guard lock(mu_);
    if (!ar_ || !cancel_ || !stopped_) return Ok();
    cancel_();
    stopped = stopped_;
  }
  logger_.Debug("Cancelled agent runner context. Shutdown period %v started", kServiceStopPeriod);
  if (!stopped->ReceiveFor(kServiceStopPeriod)) {
    return Errorf("Agent runner did not stop within allowed shutdown period %v",
                  kServiceStopPeriod);
  }
  logger_.Debug("Agent runner stopped gracefully. Exiting");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the last lines out
  return Ok();
}

}  // namespace fq::agent
