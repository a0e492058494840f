/*
 * Registers a single log sample, without a failing start; its token and endpoint are fixed and
 * reach the constructor only when the component starts.
 */
#include "fq/destinations/loggly/loggly.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::loggly {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "loggly_pusher",
      {.minimal = frame::Sample(
           "Loggly-Pusher:sample", "log", [](const frame::View& v, const model::Features& f) {
             return NewPusher(v, f, "sample", {.Token = "t", .Endpoint = "http://127.0.0.1:9"});
           })});
}

}  // namespace fq::destinations::loggly
