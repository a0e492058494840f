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
      // Custom tags that do not parse fail the start (TLS settings that do not load fall back).
      if (failing) s.CustomTags["broken"] = "{{ .Tag ";
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "splunk_pusher", {.minimal = frame::Sample("Splunk-Pusher:sample", "log", make(false)),
                        .failing_start = frame::Sample("Splunk-Pusher:sample", "log", make(true))});
}

}  // namespace fq::destinations::splunk
