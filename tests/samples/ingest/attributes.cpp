/*
 * Wraps an attribute provider as a component that can be started again after a stop. Start creates
 * the provider, Stop stops and drops it, and Health reports whether one is held; a mutex guards
 * the pointer they share.
 */
#include <mutex>

#include "fq/ingest/attributes/provider.h"
#include "fq/runtime/logger.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::attributes {

namespace {

// The provider runs from construction; the component's Start makes it when it has stopped.
class ProviderComponent final : public Component {
 public:
  ProviderComponent() : logger_(runtime::NewDefaultLogger()) {}
  std::string Name() const override { return "attribute-provider"; }
  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    if (!provider_) provider_ = NewProvider(*logger_, SystemClock());
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    std::lock_guard lock(mu_);
    if (!provider_) return Ok();
    auto stopped = provider_->Stop(deadline);
    // Dropped even if stopping failed, so a later Start builds a new provider and a second Stop
    // returns Ok.
    provider_.reset();
    return stopped;
  }
  fq::Health Health() override {
    std::lock_guard lock(mu_);
    return LifecycleHealth("attribute_provider", provider_ != nullptr);
  }

 private:
  // Declared before the provider, which is built from a reference to it, and so destroyed after
  // it.
  std::unique_ptr<runtime::Logger> logger_;
  std::mutex mu_;
  std::shared_ptr<Provider> provider_;
};

}  // namespace

Result<std::unique_ptr<Component>> ProviderSample() {
  return std::unique_ptr<Component>(std::make_unique<ProviderComponent>());
}

}  // namespace fq::ingest::attributes
