#include "fq/destinations/cribl/cribl.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::cribl {

// The destination cannot fail to start: TLS settings that do not load fall back to the default.
Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](const frame::View& v, const model::Features& f) {
    Settings s{.Endpoint = "http://127.0.0.1:9/cribl/_bulk", .Token = "t", .TLS = {}};
    return NewPusher(v, f, "sample", s);
  };
  return registry.Register("cribl_pusher",
                           {.minimal = frame::Sample("Cribl-Pusher:sample", "log", make)});
}

}  // namespace fq::destinations::cribl
