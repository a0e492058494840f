#include "fq/destinations/humio/register.h"

#include "fq/destinations/humio/humio.h"

namespace fq::destinations::humio {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("humio", frame::MakeFactory<Settings>(NewPusher));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  return registry.Register(
      "humio_pusher", {.minimal = frame::Sample("Humio-Pusher:sample", "log",
                                                [](const frame::View& v, const model::Features& f) {
                                                  return NewPusher(v, f, "sample",
                                                                   {.Token = "t",
                                                                    .Endpoint = "http://127.0.0.1:9"});
                                                })});
}

}  // namespace fq::destinations::humio
