#include "fq/destinations/loggly/register.h"

#include "fq/destinations/loggly/loggly.h"

namespace fq::destinations::loggly {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("loggly", frame::MakeFactory<Settings>(NewPusher));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  return registry.Register(
      "loggly_pusher", {.minimal = frame::Sample("Loggly-Pusher:sample", "log",
                                                 [](const frame::View& v, const model::Features& f) {
                                                   return NewPusher(v, f, "sample",
                                                                    {.Token = "t",
                                                                     .Endpoint = "http://127.0.0.1:9"});
                                                 })});
}

}  // namespace fq::destinations::loggly
