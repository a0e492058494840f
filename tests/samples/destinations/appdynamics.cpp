/*
 * Registers an AppDynamics pusher sample whose two forms differ only in the template of one custom
 * tag.
 */
#include "fq/destinations/appdynamics/appdynamics.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::appdynamics {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string custom) {
    // Captured by copy, as this lambda outlives the call to make.
    return [custom](const frame::View& v, const model::Features& f) {
      Settings s;
      s.APIKey = "sample-key";
      s.Host = "127.0.0.1:9";
      s.SchemaName = "fq";
      s.CustomTags["env"] = custom;
      return NewPusher(v, f, "sample", s);
    };
  };
  // The normal tag template is complete; the failing one lacks its closing braces.
  return registry.Register(
      "appdynamics_pusher",
      {.minimal = frame::Sample("AppDynamics-Pusher:sample", "log,metric", make("{{ .Tag }}")),
       .failing_start =
           frame::Sample("AppDynamics-Pusher:sample", "log,metric", make("{{ .Tag "))});
}

}  // namespace fq::destinations::appdynamics
