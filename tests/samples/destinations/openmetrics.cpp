/*
 * Registers a working and a failing metric pusher; the outer lambda fixes the tag template and the
 * inner one builds the settings when the component starts.
 */
#include "fq/destinations/openmetrics/openmetrics.h"

#include "fq/destinations/openmetrics/graph.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::openmetrics {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string custom) {
    return [custom](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = "http://127.0.0.1:9/metrics";
      // With "{{ .Tag " the template action stays open, which sets the failing variant apart.
      s.CustomTags["env"] = custom;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "openmetrics_pusher",
      {.minimal = frame::Sample("OpenMetrics-Pusher:sample", "metric", make("{{ .Tag }}")),
       .failing_start = frame::Sample("OpenMetrics-Pusher:sample", "metric", make("{{ .Tag "))});
}

}  // namespace fq::destinations::openmetrics
