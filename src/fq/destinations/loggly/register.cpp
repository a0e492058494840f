#include "fq/destinations/loggly/register.h"

#include "fq/destinations/loggly/loggly.h"

namespace fq::destinations::loggly {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("loggly", frame::MakeFactory<Settings>(NewPusher));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  // Nothing listens at the endpoint: sends fail, the lifecycle does not.
  auto sample = []() -> Result<std::unique_ptr<Component>> {
    return frame::NewComponent("Loggly-Pusher:sample", []() -> Result<std::shared_ptr<frame::Pusher>> {
      auto features = model::NewFeatures("log");
      if (!features) return std::unexpected(features.error());
      auto p = NewPusher(frame::SampleView(), *features, "sample",
                         {.Token = "t", .Endpoint = "http://127.0.0.1:9"});
      if (!p) return std::unexpected(p.error());
      return std::shared_ptr<frame::Pusher>(std::move(*p));
    });
  };
  return registry.Register("loggly_pusher", {.minimal = sample});
}

}  // namespace fq::destinations::loggly
