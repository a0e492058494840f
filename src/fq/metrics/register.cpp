/*
 * Registers the statistics server as "stats_server", with one factory for a server that can start
 * and one for a server whose start fails. Each sample wraps the server together with its own
 * settings table and forwards the component calls to it.
 */
#include "fq/metrics/register.h"

#include <memory>
#include <string>

#include "fq/metrics/stats_server.h"
#include "fq/runtime/env.h"

namespace fq::metrics {
namespace {

// The sample owns the settings table it starts from.
class OwnedSettingsServer final : public Component {
 public:
  explicit OwnedSettingsServer(std::string port) {
    // The port has to be in the table before the server is built with a pointer to it.
    vars_.Set("STORE_PORT", port);
    server_ = std::make_unique<exp::StatsServerComponent>(
        exp::StatsServerComponent::Options{.setting = "STORE_PORT", .vars = &vars_});
  }
  std::string Name() const override { return server_->Name(); }
  Result<void> Start() override { return server_->Start(); }
  Result<void> Stop(const Context& deadline) override { return server_->Stop(deadline); }
  fq::Health Health() override { return server_->Health(); }

 private:
  // Declared before server_ so that it is destroyed after it, as the server holds its address.
  runtime::Vars vars_;
  std::unique_ptr<exp::StatsServerComponent> server_;
};

// Never fails itself: an unusable port shows only when the component is started.
Result<std::unique_ptr<Component>> ServerSample(std::string port) {
  return std::unique_ptr<Component>(std::make_unique<OwnedSettingsServer>(std::move(port)));
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  return registry.Register(
      "stats_server", {.minimal = [] { return ServerSample("0"); },  // any free port
                                                                     // A port no listener can take.
                       .failing_start = [] { return ServerSample("-1"); }});
}

}  // namespace fq::metrics
