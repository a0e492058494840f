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

}  // namespace fq::destinations::openmetrics
