/*
 * Registers a log pusher in two variants from one maker; the flag decides only whether an index is
 * set, and the settings are built anew at each start attempt.
 */
#include "fq/destinations/elastic/elastic.h"

#include "fq/destinations/elastic/graph.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::elastic {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](bool failing) {
    return [failing](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Address = {"http://127.0.0.1:9"};
      // The failing variant leaves Index at its default, the only difference between the two.
      if (!failing) s.Index = "logs";
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "elastic_pusher",
      {.minimal = frame::Sample("Elastic-Pusher:sample", "log", make(false)),
       .failing_start = frame::Sample("Elastic-Pusher:sample", "log", make(true))});
}

}  // namespace fq::destinations::elastic
