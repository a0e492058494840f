/*
 * Registers a working and a failing metric and log pusher, both from one maker that takes the tag
 * template as its only difference.
 */
#include "fq/destinations/dynatrace/dynatrace.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::dynatrace {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string custom) {
    return [custom](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Token = "sample-token";
      s.MetricEndpoint = "http://127.0.0.1:9/api/v2/metrics/ingest";
      s.LogEndpoint = "http://127.0.0.1:9/api/v2/logs/ingest";
      // "{{ .Tag }}" is a complete template action; "{{ .Tag " never closes it, and the failing
      // start rests on that.
      s.CustomTags["env"] = custom;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "dynatrace_pusher",
      {.minimal = frame::Sample("Dynatrace-Pusher:sample", "metric,log", make("{{ .Tag }}")),
       .failing_start = frame::Sample("Dynatrace-Pusher:sample", "metric,log", make("{{ .Tag "))});
}

}  // namespace fq::destinations::dynatrace
