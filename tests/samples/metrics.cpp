#include <chrono>
#include <memory>
#include <string>

#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/histogram/multi_histogram.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/noop.h"
#include "fq/runtime/env.h"
#include "samples/samples.h"

namespace fq::metrics {
namespace {

// The sample owns the settings table it starts from.
class OwnedSettingsServer final : public Component {
 public:
  explicit OwnedSettingsServer(std::string port) {
    vars_.Set("STORE_PORT", port);
    server_ = std::make_unique<exp::StatsServerComponent>(
        exp::StatsServerComponent::Options{.setting = "STORE_PORT", .vars = &vars_});
  }
  std::string Name() const override { return server_->Name(); }
  Result<void> Start(const Context& ctx) override { return server_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return server_->Stop(deadline); }
  fq::Health Health() override { return server_->Health(); }

 private:
  runtime::Vars vars_;
  std::unique_ptr<exp::StatsServerComponent> server_;
};

Result<std::unique_ptr<Component>> ServerSample(std::string port) {
  return std::unique_ptr<Component>(std::make_unique<OwnedSettingsServer>(std::move(port)));
}

using namespace std::chrono_literals;

// The view a sample runs on: the system clock and do-nothing services.
class SampleRuntime final : public histogram::HistogramRuntime {
 public:
  std::string GetTag() const override { return "sample"; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return admin_; }
  model::AgentMode GetAgentMode() const override {
    return model::AgentMode(model::kAgentModeStandalone);
  }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return attributes_;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  bool GetRunningConfigTest() const override { return false; }
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  Clock& GetClock() const override { return SystemClock(); }

 private:
  std::shared_ptr<model::AdminClient> admin_ = std::make_shared<model::NoOpAdminClient>();
  std::shared_ptr<model::AttributeProvider> attributes_ =
      std::make_shared<model::NoOpAttributeProvider>();
  std::shared_ptr<model::EventManager> events_ = std::make_shared<model::NoOpEventMgr>();
  std::shared_ptr<runtime::Logger> logger_{&runtime::GetDefaultLogger(), [](runtime::Logger*) {}};
};

std::vector<histogram::LayerDef> MinimalDefs() {
  return {{.EnabledStats = {kCount}},
          {.Resolution = 1min, .Retention = 1min, .EnabledStats = {kCount}}};
}

Result<std::unique_ptr<Component>> HistogramSample() {
  auto rt = std::make_unique<SampleRuntime>();
  auto h = histogram::NewHistogram(*rt, "sample|histogram", MinimalDefs(), nullptr);
  if (!h) return std::unexpected(h.error());
  return std::make_unique<Owning<histogram::Histogram>>(std::move(*h), std::move(rt));
}

Result<std::unique_ptr<Component>> MultiHistogramSample() {
  auto rt = std::make_unique<SampleRuntime>();
  auto mh =
      histogram::NewMultiHistogram(*rt, "sample", {{"sample|ok", MinimalDefs(), {}}}, nullptr);
  if (!mh) return std::unexpected(mh.error());
  return std::make_unique<Owning<histogram::MultiHistogram>>(
      std::shared_ptr<histogram::MultiHistogram>(std::move(*mh)), std::move(rt));
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = registry.Register("histogram", {.minimal = HistogramSample}); !r) return r;
  if (auto r = registry.Register("multi_histogram", {.minimal = MultiHistogramSample}); !r) {
    return r;
  }
  return registry.Register(
      "stats_server", {.minimal = [] { return ServerSample("0"); },  // any free port
                                                                     // A port no listener can take.
                       .failing_start = [] { return ServerSample("-1"); }});
}

}  // namespace fq::metrics
