/*
 * Registers a working and a failing log and metric pusher, whose settings match except for the
 * template of one custom tag.
 */
#include "fq/destinations/honeycomb/honeycomb.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::honeycomb {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string custom) {
    return [custom](const frame::View& v, const model::Features& f) {
      Settings s;
      s.APIKey = "sample-key";
      s.Host = "127.0.0.1:9/1/batch";
      // The failing variant passes "{{ .Tag ", whose action is left open, while the address and
      // key stay usable.
      s.CustomTags["env"] = custom;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "honeycomb_pusher",
      {.minimal = frame::Sample("Honeycomb-Pusher:sample", "log,metric", make("{{ .Tag }}")),
       .failing_start = frame::Sample("Honeycomb-Pusher:sample", "log,metric", make("{{ .Tag "))});
}

}  // namespace fq::destinations::honeycomb
