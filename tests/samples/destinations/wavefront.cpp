/*
 * Registers a single metric sample without a failing start; the maker captures nothing, so each
 * start attempt builds the same settings from scratch.
 */
#include "fq/destinations/wavefront/wavefront.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::wavefront {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](const frame::View& v, const model::Features& f) {
    Settings s;
    s.Endpoint = "http://127.0.0.1:9/report";
    s.Token = "sample-token";
    return NewPusher(v, f, "sample", s);
  };
  return registry.Register("wavefront_pusher",
                           {.minimal = frame::Sample("WaveFront-Pusher:sample", "metric", make)});
}

}  // namespace fq::destinations::wavefront
