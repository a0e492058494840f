/*
 * Registers an Application Insights pusher sample that varies only the base type between its two
 * forms.
 */
#include "fq/destinations/appinsights/appinsights.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::appinsights {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](std::string base_type) {
    // Holds its own copy of base_type, as it is called after make has returned.
    return [base_type](const frame::View& v, const model::Features& f) {
      Settings s;
      s.APIKey = "sample-key";
      s.Endpoint = "http://127.0.0.1:9/v2/track";
      s.BaseType = base_type;
      return NewPusher(v, f, "sample", s);
    };
  };
  // "EventData" is the accepted base type here; "OtherData" serves the failing start.
  return registry.Register(
      "azure_pusher",
      {.minimal = frame::Sample("Azure-Pusher:sample", "log,metric", make("EventData")),
       .failing_start = frame::Sample("Azure-Pusher:sample", "log,metric", make("OtherData"))});
}

}  // namespace fq::destinations::appinsights
