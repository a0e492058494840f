/*
 * Registers a working and a failing log pusher from one maker, which captures the label template
 * by value so that it outlives this function.
 */
#include "fq/destinations/loki/loki.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::loki {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string label) {
    return [label](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = "http://127.0.0.1:9/loki/api/v1/push";
      // "{{ .Tag }}" closes its action and "{{ .Tag " does not; nothing else differs.
      s.CustomTags["job"] = label;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "loki_pusher",
      {.minimal = frame::Sample("Loki-Pusher:sample", "log", make("{{ .Tag }}")),
       .failing_start = frame::Sample("Loki-Pusher:sample", "log", make("{{ .Tag "))});
}

}  // namespace fq::destinations::loki
