#include "fq/destinations/splunk/register.h"

#include "fq/destinations/splunk/graph.h"
#include "fq/destinations/splunk/splunk.h"

namespace fq::destinations::splunk {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("splunk", frame::MakeFactory<Settings>(NewPusher));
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
  // The event collector takes no output buffer.
  return types.Register("splunk_output", MakeDestinationType("splunk_output", kDefaultWorkers,
                                                             ParseGraphNode, NewGraphOutput));
}

}  // namespace fq::destinations::splunk
