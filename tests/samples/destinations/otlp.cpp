/*
 * Registers a log pusher in two variants, the failing one made by adding a setting that
 * contradicts another.
 */
#include "fq/destinations/otlp/otlp.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::otlp {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](bool conflicting) {
    return [conflicting](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Host = "127.0.0.1";
      s.Port = 9;
      s.Insecure = true;
      // Even an empty TLS value counts as set, so it stands against Insecure = true, which both
      // variants carry.
      if (conflicting) s.TLS = model::TLS{};
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "otlp_pusher", {.minimal = frame::Sample("OTLP-Pusher:sample", "log", make(false)),
                      .failing_start = frame::Sample("OTLP-Pusher:sample", "log", make(true))});
}

}  // namespace fq::destinations::otlp
