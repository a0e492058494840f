/*
 * Registers a single log sample, without a failing start, whose pusher is made from a token and a
 * local endpoint once the component starts.
 */
#include "fq/destinations/humio/humio.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::humio {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "humio_pusher",
      {.minimal = frame::Sample(
           "Humio-Pusher:sample", "log", [](const frame::View& v, const model::Features& f) {
             return NewPusher(v, f, "sample", {.Token = "t", .Endpoint = "http://127.0.0.1:9"});
           })});
}

}  // namespace fq::destinations::humio
