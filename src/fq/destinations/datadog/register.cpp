#include "fq/destinations/datadog/register.h"

#include "fq/destinations/datadog/datadog.h"
#include "fq/destinations/datadog/graph.h"

namespace fq::destinations::datadog {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("datadog", frame::MakeFactory<Settings>(NewPusher));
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
  return types.Register("datadog_output", MakeDestinationType("datadog_output", kDefaultWorkers,
                                                              ParseGraphNode, NewGraphOutput));
}

}  // namespace fq::destinations::datadog
