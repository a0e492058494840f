#include "fq/destinations/cribl/cribl.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::cribl {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](bool failing) {
    return [failing](const frame::View& v, const model::Features& f) {
      Settings s{.Endpoint = "http://127.0.0.1:9/cribl/_bulk", .Token = "t", .TLS = {}};
      if (failing) {
        model::TLS tls;
        tls.CAFile = "/nonexistent/ca.pem";
        s.TLS = tls;
      }
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "cribl_pusher", {.minimal = frame::Sample("Cribl-Pusher:sample", "log", make(false)),
                       .failing_start = frame::Sample("Cribl-Pusher:sample", "log", make(true))});
}

}  // namespace fq::destinations::cribl
