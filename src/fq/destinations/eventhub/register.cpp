#include "fq/destinations/eventhub/register.h"

#include "fq/destinations/eventhub/eventhub.h"

namespace fq::destinations::eventhub {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("eventhubstream", frame::MakeFactory<Settings>(NewPusher));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  return registry.Register(
      "eventhub_pusher",
      {.minimal = frame::Sample("EventHub-Pusher:sample", "log",
                                [](const frame::View& v, const model::Features& f) {
                                  return NewPusher(v, f, "sample",
                                                   {.Token = "t",
                                                    .Endpoint = "http://127.0.0.1:9/hub/messages"});
                                })});
}

}  // namespace fq::destinations::eventhub
