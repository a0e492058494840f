/*
 * Registers a working and a failing log and metric pusher that differ in one custom tag.
 */
#include "fq/destinations/newrelic/newrelic.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::newrelic {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string custom) {
    return [custom](const frame::View& v, const model::Features& f) {
      Settings s;
      s.APIKey = "sample-key";
      // All three hosts are set to the local address, so none is left at its default.
      s.LogHost = s.MetricHost = s.EventHost = "127.0.0.1:9";
      // The failing variant's "{{ .Tag " is an unclosed template action.
      s.CustomTags["env"] = custom;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "newrelic_pusher",
      {.minimal = frame::Sample("NewRelic-Pusher:sample", "log,metric", make("{{ .Tag }}")),
       .failing_start = frame::Sample("NewRelic-Pusher:sample", "log,metric", make("{{ .Tag "))});
}

}  // namespace fq::destinations::newrelic
