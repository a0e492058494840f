/*
 * Registers the stats samples and builds the one for the health manager; the collector and beater
 * factories it lists are defined in stats_collectors.cpp. The registry receives plain function
 * pointers, so registering builds nothing. When ManagerSample is called, it makes a fresh runtime,
 * creates the manager from it and wraps the manager in a component that passes lifecycle calls
 * straight on.
 */
#include <memory>
#include <string>

#include "fq/model/event.h"
#include "fq/runtime/logger.h"
#include "fq/stats/beater.h"
#include "fq/stats/health/manager.h"
#include "samples/samples.h"

namespace fq::stats {
namespace {

// The manager starts without a context and cannot fail to.
class ManagerComponent final : public Component {
 public:
  explicit ManagerComponent(std::shared_ptr<health::Manager> manager)
      : manager_(std::move(manager)) {}
  std::string Name() const override { return manager_->Name(); }
  Result<void> Start(const Context& ctx) override { return manager_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return manager_->Stop(deadline); }
  fq::Health Health() override { return manager_->Health(); }

 private:
  std::shared_ptr<health::Manager> manager_;
};

// The sample's run: a quiet logger and an event bus that delivers nothing.
class SampleRuntime final : public health::ManagerRuntime {
 public:
  SampleRuntime() {
    auto logger = runtime::NewDefaultLogger();
    logger->SetLevel(runtime::Level::kError);
    logger_ = std::move(logger);
  }
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  // Set by the member initializer, so the bus exists before the constructor body runs and
  // GetEventManager has one to return.
  std::shared_ptr<model::EventManager> events_ = std::make_shared<model::NoOpEventMgr>();
};

Result<std::unique_ptr<Component>> ManagerSample() {
  auto runtime = std::make_shared<SampleRuntime>();
  // A forwarder that drops every report.
  auto manager = health::NewManager(*runtime, model::NoOpHealthForwarder(), {});
  if (!manager) return manager.error();
  // NewManager took the runtime by reference, so the shared pointer goes to the Owning wrapper
  // along with the component instead of ending with this function.
  return std::unique_ptr<Component>(std::make_unique<Owning<ManagerComponent>>(
      std::make_shared<ManagerComponent>(std::move(*manager)), runtime));
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  // Start cannot fail for any of these: there are no failing samples.
  for (auto [type, sample] :
       {std::pair{"health_manager", &ManagerSample}, std::pair{"stat_beater", &BeaterSample},
        std::pair{"agent_stats_collector", &AgentStatsSample},
        std::pair{"system_stats_collector", &SystemStatsSample},
        std::pair{"docker_stats_collector", &DockerStatsSample},
        std::pair{"kubernetes_stats_collector", &KubernetesStatsSample},
        std::pair{"process_stats_collector", &ProcessStatsSample}}) {
    // The braced pairs must deduce one element type, so a new sample needs the same signature as
    // ManagerSample. The first refused registration ends the loop and its error is returned.
    if (auto added = registry.Register(type, {.minimal = sample}); !added) return added;
  }
  return {};
}

}  // namespace fq::stats
