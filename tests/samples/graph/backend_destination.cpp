/*
 * Wraps the backend push strategy in a component and registers it as a single sample. Start fills
 * a view with no-op admin, throttle and loader parts, makes the strategy from it and starts it;
 * Stop and Health then work on that same object and cope with its absence.
 */
#include "fq/backend/repo/repo.h"
#include "fq/graph/outputs/backend/destination.h"
#include "fq/model/noop.h"
#include "samples/samples.h"

namespace fq::graph::outputs::backend {

namespace {

// The strategy's work begins when it is made, so the component makes it at Start.
class StrategyComponent final : public Component {
 public:
  std::string Name() const override { return std::string(kStrategyName); }
  Result<void> Start(const Context& ctx) override {
    // A repeated Start keeps the strategy already made, so no second one begins work beside it.
    if (s_) return Ok();
    BackendDestinationView view;
    view.dest.logger = fq::backend::repo::LoggerOrDefault(nullptr);
    view.dest.item_factory = item::NewFactory(std::string(item::kSchemaFQ), {});
    view.dest.org_id = "sample-org";
    view.dest.tag = "sample";
    view.dest.host_name = "sample-host";
    view.admin = std::make_shared<model::NoOpAdminClient>();
    view.throttle = std::make_shared<model::NoOpThrottleManager>();
    view.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    auto s =
        NewBackendDestination(ctx, std::move(view), {{"metric", true}, {"heartbeat", true}}, false);
    if (!s) return std::unexpected(s.error());
    s_ = *s;
    return s_->Start(ctx);
  }
  Result<void> Stop(const Context& deadline) override {
    // Stopping before any Start is a success, as there is nothing to stop.
    return s_ ? s_->Stop(deadline) : Result<void>(Ok());
  }
  fq::Health Health() override {
    // Status is overwritten from Running(), so what the strategy reports about itself there is not
    // used. Before Start this gives an empty Health marked kHealthNOK.
    fq::Health h = s_ ? s_->Health() : fq::Health{};
    const bool running = s_ && s_->Running();
    h.Status = std::string(running ? kHealthOK : kHealthNOK);
    h.Metrics["component"] = Value(std::string("push_strategy"));
    return h;
  }

 private:
  std::shared_ptr<BackendDestination> s_;
};

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "fq_backend_strategy",
      ComponentSamples{.minimal = []() -> Result<std::unique_ptr<Component>> {
        return std::unique_ptr<Component>(std::make_unique<StrategyComponent>());
      }});
}

}  // namespace fq::graph::outputs::backend
