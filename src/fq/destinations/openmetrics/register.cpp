#include "fq/destinations/openmetrics/register.h"

#include "fq/destinations/openmetrics/graph.h"
#include "fq/destinations/openmetrics/openmetrics.h"

namespace fq::destinations::openmetrics {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("openmetrics", frame::MakeFactory<Settings>(NewPusher));
}

namespace {

Result<std::shared_ptr<output::StreamingDestination>> NewGraphOutput(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings) {
  auto made = NewPushStrategy(view, features, settings);
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<output::StreamingDestination>(std::move(*made));
}

}  // namespace

Result<void> RegisterGraph(DestinationRegistry& types) {
  return types.Register(
      "openmetrics_output",
      MakeDestinationType("openmetrics_output", kDefaultWorkers, ParseGraphNode, NewGraphOutput));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  auto make = [](std::string custom) {
    return [custom](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = "http://127.0.0.1:9/metrics";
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
