/*
 * Registers a single log sample with no failing start; the lambda runs when the component starts,
 * so registration itself builds no pusher and sends nothing.
 */
#include "fq/destinations/eventhub/eventhub.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::eventhub {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "eventhub_pusher",
      {.minimal = frame::Sample(
           "EventHub-Pusher:sample", "log", [](const frame::View& v, const model::Features& f) {
             return NewPusher(v, f, "sample",
                              {.Token = "t", .Endpoint = "http://127.0.0.1:9/hub/messages"});
           })});
}

}  // namespace fq::destinations::eventhub
