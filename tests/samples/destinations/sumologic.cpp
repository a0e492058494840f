/*
 * Registers a working and a failing log pusher through one maker, which holds its own copy of the
 * tag template for use at Start.
 */
#include "fq/destinations/sumologic/sumologic.h"

#include "fq/destinations/sumologic/graph.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::sumologic {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string tag) {
    return [tag](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = "http://127.0.0.1:9/receiver/v1/http/x";
      // "{{ .Tag }}" is complete; the failing variant's "{{ .Tag " lacks the closing braces, while
      // its endpoint is the same.
      s.CustomTags["team"] = tag;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "sumologic_pusher",
      {.minimal = frame::Sample("SumoLogic-Pusher:sample", "log", make("{{ .Tag }}")),
       .failing_start = frame::Sample("SumoLogic-Pusher:sample", "log", make("{{ .Tag "))});
}

}  // namespace fq::destinations::sumologic
