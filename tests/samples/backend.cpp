/*
 * Registers samples of the backend components, most of them built over an admin client that does
 * nothing. Classes that do not fit the registry directly are wrapped: the wrapper owns the object
 * through a shared_ptr and forwards Start and Stop. The factory, column filter and pusher wrappers
 * also set the health status themselves, from whether the object is running. The discovery,
 * factory and filter objects exist from construction, but the pusher is made only at Start, so its
 * wrapper has to cope with being asked before then.
 */
#include <atomic>
#include <memory>

#include "fq/backend/columnfilter/filter.h"
#include "fq/backend/discover/manager.h"
#include "fq/backend/pusher/pusher.h"
#include "fq/backend/repo/repo.h"
#include "fq/backend/selfconfig/loader.h"
#include "fq/backend/selflog/uploader.h"
#include "fq/backend/throttle/manager.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::backend {

namespace {

// The samples run over the in-process do-nothing backend: no network, nothing to fail.
std::shared_ptr<model::AdminClient> SampleBackend() {
  // A new client on each call, so no two samples share one.
  return std::make_shared<model::NoOpAdminClient>();
}

// The discovery manager as a component: its first discovery at Start.
class DiscoveryComponent final : public Component {
 public:
  // The manager is made here rather than in Start, so Name, Health and Stop can be forwarded
  // without a null check.
  DiscoveryComponent() {
    discover::DiscoveryView rt;
    rt.admin = SampleBackend();
    rt.throttle = std::make_shared<model::NoOpThrottleManager>();
    rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    rt.tag = "sample";
    rt.host = "sample-host";
    manager_ = discover::NewManager(std::move(rt), "sample");
  }
  std::string Name() const override { return manager_->Name(); }
  Result<void> Start(const Context& ctx) override { return manager_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return manager_->Stop(deadline); }
  fq::Health Health() override { return manager_->Health(); }

 private:
  std::shared_ptr<discover::Manager> manager_;
};

// The repositories' streamer factory as a component, with one streamer made.
class FactoryComponent final : public Component {
 public:
  // An empty view is enough to make the factory; its own services are not set.
  FactoryComponent() : factory_(repo::NewFactory(output::StreamerView{}, "sample")) {}
  std::string Name() const override { return factory_->Name(); }
  Result<void> Start(const Context& ctx) override {
    // The factory is started before the first streamer is asked of it.
    factory_->Start(ctx);
    // Only success matters: the streamer itself is not kept here, but an error in making it fails
    // the component's Start.
    if (auto s = factory_->GetOrCreateStreamer(repo::kElasticStreamer); !s) return s.error();
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override { return factory_->Stop(deadline); }
  fq::Health Health() override {
    fq::Health h;
    h.Status = std::string(factory_->running() ? kHealthOK : kHealthNOK);
    h.Metrics["component"] = Value(std::string("streamer_factory"));
    // running() is asked again rather than reused from the status above, so a stop between the two
    // calls can make status and metric differ.
    h.Metrics["running"] = Value(factory_->running());
    h.Metrics["total_bytes"] = Value::Int64(factory_->TotalBytes());
    return h;
  }

 private:
  std::shared_ptr<repo::Factory> factory_;
};

// The metric column filter as a component: the organisation's columns, following the
// self-configuration events.
class ColumnFilterComponent final : public Component {
 public:
  // No services are passed, so the filter has to work with null pointers and an empty third
  // argument.
  ColumnFilterComponent()
      : filter_(columnfilter::NewDefaultConfigurator(nullptr, nullptr, {}, nullptr)) {}
  std::string Name() const override { return filter_->Name(); }
  Result<void> Start(const Context& ctx) override {
    if (auto started = filter_->Start(ctx); !started) return started;
    // Set only after the filter has started, so a failed Start leaves the health at kHealthNOK.
    running_ = true;
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    // Cleared before the filter is stopped, so Health reports not running even while the stop is
    // under way or if it fails.
    running_ = false;
    return filter_->Stop(deadline);
  }
  fq::Health Health() override {
    fq::Health h;
    h.Status = std::string(running_ ? kHealthOK : kHealthNOK);
    h.Metrics["component"] = Value(std::string("metric_column_filter"));
    h.Metrics["running"] = Value(running_.load());
    return h;
  }

 private:
  std::shared_ptr<columnfilter::DefaultConfigurator> filter_;
  // Atomic because Health may be read from another thread than the one that starts or stops the
  // component.
  std::atomic<bool> running_{false};
};

// The backend pusher of a sample organisation over the do-nothing backend, which assigns no
// store: every switched-on kind holds its no-op repository. Made at Start, as its work begins
// when it is made.
class PusherComponent final : public Component {
 public:
  std::string Name() const override { return std::string(pusher::kPusherName); }
  Result<void> Start(const Context& ctx) override {
    // A repeated Start keeps the existing pusher. Stop does not clear p_, so starting again after
    // a stop also returns Ok without making a new one.
    if (p_) return Ok();
    pusher::PusherView rt;
    rt.admin = SampleBackend();
    rt.throttle = std::make_shared<model::NoOpThrottleManager>();
    rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    rt.tag = "sample";
    rt.org_id = "sample-org";
    rt.host = "sample-host";
    // Switches on two kinds, metric and health. NewPusher takes Start's context, and no separate
    // Start call follows.
    auto made = pusher::NewPusher(ctx, std::move(rt), {{"metric", true}, {"health", true}}, false,
                                  nullptr, nullptr);
    // p_ stays empty on failure, so Stop still succeeds and a later Start tries again.
    if (!made) return made.error();
    p_ = *made;
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    return p_ ? p_->Stop(deadline) : Result<void>(Ok());
  }
  fq::Health Health() override {
    // Before Start there is no pusher: an empty Health is filled in with kHealthNOK and the
    // component name. Afterwards the pusher's own metrics are kept, and only its status and the
    // "component" metric are replaced.
    fq::Health h = p_ ? p_->Health() : fq::Health{};
    h.Status = std::string(p_ && p_->Running() ? kHealthOK : kHealthNOK);
    h.Metrics["component"] = Value(std::string("pusher"));
    return h;
  }

 private:
  std::shared_ptr<pusher::Pusher> p_;
};

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  struct Entry {
    const char* type;
    ComponentSamples samples;
  };
  // Each entry pairs a registry name with a factory given by position. The lambdas capture
  // nothing, so they stay valid when the samples are copied out of this local array.
  const Entry entries[] = {
      {"discovery_manager", {[]() -> Result<std::unique_ptr<Component>> {
         return std::unique_ptr<Component>(std::make_unique<DiscoveryComponent>());
       }}},
      {"streamer_factory", {[]() -> Result<std::unique_ptr<Component>> {
         return std::unique_ptr<Component>(std::make_unique<FactoryComponent>());
       }}},
      {"self_configuration_loader", {[]() -> Result<std::unique_ptr<Component>> {
         // The loader is a Component itself and needs no wrapper.
         return std::unique_ptr<Component>(std::make_unique<selfconfig::SelfConfigurationLoader>(
             nullptr, SampleBackend(), runtime::GetDefaultLogger(),
             selfconfig::kDefaultCheckInterval, nullptr));
       }}},
      {"throttle_manager", {[]() -> Result<std::unique_ptr<Component>> {
         // The manager is shared because ManagerComponent, not the manager, is what the registry
         // receives.
         auto m = std::make_shared<throttle::Manager>(
             Background(),
             throttle::ThrottleView{
                 .admin = SampleBackend(), .health = nullptr, .logger = nullptr, .clock = nullptr},
             "sample");
         return std::unique_ptr<Component>(std::make_unique<throttle::ManagerComponent>(m));
       }}},
      {"backend_pusher", {[]() -> Result<std::unique_ptr<Component>> {
         return std::unique_ptr<Component>(std::make_unique<PusherComponent>());
       }}},
      {"metric_column_filter", {[]() -> Result<std::unique_ptr<Component>> {
         return std::unique_ptr<Component>(std::make_unique<ColumnFilterComponent>());
       }}},
      {"self_log_uploader", {[]() -> Result<std::unique_ptr<Component>> {
         selflog::UploaderView rt;
         // The admin client and loader are set before the view is moved into the component below;
         // rt must not be used after that.
         rt.admin = SampleBackend();
         rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
         rt.tag = "sample";
         rt.org_id = "sample-org";
         rt.host = "sample-host";
         return std::unique_ptr<Component>(
             std::make_unique<selflog::SelfLogUploaderComponent>(std::move(rt), nullptr));
       }}},
  };
  for (const auto& e : entries) {
    // The first refusal ends the loop; entries later in the array are then not registered.
    if (auto r = registry.Register(e.type, e.samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::backend
