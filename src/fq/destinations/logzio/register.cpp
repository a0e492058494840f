#include "fq/destinations/logzio/register.h"

#include "fq/destinations/logzio/logzio.h"

namespace fq::destinations::logzio {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register(
      "logzio", frame::MakeFactory<Settings>([](const frame::View& v, const model::Features& f,
                                                std::string_view name, const Settings& s) {
        return NewPusher(v, f, name, s);
      }));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  return registry.Register(
      "logzio_pusher",
      {.minimal = frame::Sample("Logzio-Pusher:sample", "log",
                                [](const frame::View& v, const model::Features& f) {
                                  return NewPusher(v, f, "sample",
                                                   {.Token = "l", .MetricToken = "m",
                                                    .Endpoint = "127.0.0.1:9", .CustomTags = {}});
                                })});
}

}  // namespace fq::destinations::logzio
