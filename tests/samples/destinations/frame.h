// What the destinations' samples share: a pusher built and started by Start, the quiet run it is
// built on, and the sample of a destination made from its constructor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/component.h"
#include "fq/destinations/frame/frame.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::destinations::frame {

// A pusher as a long-lived component: Start builds and starts it (and fails where either
// fails), Stop stops it.
template <class P>
class PusherComponent final : public Component {
 public:
  using Maker = std::function<Result<std::shared_ptr<P>>()>;
  PusherComponent(std::string name, Maker make) : name_(std::move(name)), make_(std::move(make)) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override {
    std::lock_guard lock(mu_);
    if (pusher_) return Ok();
    auto made = make_();
    if (!made) return made.error();
    if (auto started = (*made)->Start(ctx); !started) return started;
    pusher_ = std::move(*made);
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    std::shared_ptr<P> p;
    {
      std::lock_guard lock(mu_);
      p = pusher_;
    }
    return p ? p->Stop(deadline) : Result<void>(Ok());
  }
  fq::Health Health() override {
    std::lock_guard lock(mu_);
    return pusher_ ? pusher_->Health() : LifecycleHealth("pusher", false);
  }

 private:
  std::string name_;
  Maker make_;
  std::mutex mu_;
  std::shared_ptr<P> pusher_;
};

// The quiet run the samples build with.
inline output::StreamerView SampleRuntime() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  output::StreamerView rt;
  rt.logger = std::move(logger);
  rt.host_name = "sample-host";
  rt.tag = "sample";
  return rt;
}

inline View SampleView() {
  View v;
  v.output = SampleRuntime();
  return v;
}

// The sample of a destination built by `make` over SampleView() with `features`; nothing
// listens where it sends, so sends fail and the lifecycle does not.
template <class Make>
ComponentSample Sample(std::string name, std::string features, Make make) {
  return [name = std::move(name), features = std::move(features),
          make = std::move(make)]() -> Result<std::unique_ptr<Component>> {
    return std::make_unique<PusherComponent<Pusher>>(
        name, [features, make]() -> Result<std::shared_ptr<Pusher>> {
          auto f = model::NewFeatures(features);
          if (!f) return std::unexpected(f.error());
          auto p = make(SampleView(), *f);
          if (!p) return std::unexpected(p.error());
          return std::shared_ptr<Pusher>(std::move(*p));
        });
  };
}

}  // namespace fq::destinations::frame
