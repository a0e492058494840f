/*
 * Registers a working and a failing metric pusher, with the endpoint as the only difference
 * between them.
 */
#include "fq/destinations/signalfx/signalfx.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::signalfx {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string endpoint) {
    return [endpoint](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = endpoint;
      s.Token = "sample-token";
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "signalfx_pusher",
      {.minimal = frame::Sample("SignalFX-Pusher:sample", "metric", make("http://127.0.0.1:9/v2")),
       .failing_start = frame::Sample("SignalFX-Pusher:sample", "metric", make("http:///v2"))});
}

}  // namespace fq::destinations::signalfx
