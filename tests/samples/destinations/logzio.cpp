/*
 * Registers a single log sample; both tokens are filled although only the log feature is on, and
 * the endpoint is a bare host and port without a scheme.
 */
#include "fq/destinations/logzio/logzio.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::logzio {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "logzio_pusher",
      {.minimal = frame::Sample(
           "Logzio-Pusher:sample", "log", [](const frame::View& v, const model::Features& f) {
             return NewPusher(
                 v, f, "sample",
                 {.Token = "l", .MetricToken = "m", .Endpoint = "127.0.0.1:9", .CustomTags = {}});
           })});
}

}  // namespace fq::destinations::logzio
