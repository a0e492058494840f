#include "fq/destinations/splunk/splunk.h"

#include "fq/destinations/splunk/graph.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::splunk {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](bool failing) {
    return [failing](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = "http://127.0.0.1:9/services/collector/event";
      s.Token = "t";
      if (failing) {
        model::TLS tls;
        tls.CAFile = "/nonexistent/ca.pem";
        s.TLS = tls;
      }
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "splunk_pusher", {.minimal = frame::Sample("Splunk-Pusher:sample", "log", make(false)),
                        .failing_start = frame::Sample("Splunk-Pusher:sample", "log", make(true))});
}

}  // namespace fq::destinations::splunk
