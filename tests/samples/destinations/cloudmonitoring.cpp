/*
 * Registers a Cloud Monitoring pusher sample in two forms, with and without a service account key.
 */
#include "fq/destinations/cloudmonitoring/cloudmonitoring.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::cloudmonitoring {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](bool with_key) {
    return [with_key](const frame::View& v, const model::Features& f) {
      Settings s;
      s.ProjectID = "sample";
      // The failing form leaves Key at its default; every other setting is the same, so the
      // missing key alone separates the two.
      if (with_key) s.Key = test::ServiceAccountKey("http://127.0.0.1:9/token");
      s.Endpoint = "http://127.0.0.1:9";
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "cloudmonitoring_pusher",
      {.minimal = frame::Sample("CloudMonitoring-Pusher:sample", "metric", make(true)),
       .failing_start = frame::Sample("CloudMonitoring-Pusher:sample", "metric", make(false))});
}

}  // namespace fq::destinations::cloudmonitoring
