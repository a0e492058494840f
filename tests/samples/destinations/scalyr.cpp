/*
 * Registers a working and a failing log pusher that differ only in the endpoint passed to the
 * maker.
 */
#include "fq/destinations/scalyr/scalyr.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::scalyr {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string endpoint) {
    return [endpoint](const frame::View& v, const model::Features& f) {
      return NewPusher(v, f, "sample", {.Endpoint = endpoint});
    };
  };
  return registry.Register(
      "scalyr_pusher",
      {.minimal = frame::Sample("Scalyr-Pusher:sample", "log", make("http://127.0.0.1:9/up")),
       .failing_start = frame::Sample("Scalyr-Pusher:sample", "log", make("ftp://nowhere"))});
}

}  // namespace fq::destinations::scalyr
