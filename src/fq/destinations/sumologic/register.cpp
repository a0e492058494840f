#include "fq/destinations/sumologic/register.h"

#include "fq/destinations/sumologic/graph.h"
#include "fq/destinations/sumologic/sumologic.h"

namespace fq::destinations::sumologic {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("sumologic", frame::MakeFactory<Settings>(NewPusher));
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
  return types.Register("sumologic_output", MakeDestinationType("sumologic_output", kDefaultWorkers,
                                                                ParseGraphNode, NewGraphOutput));
}

}  // namespace fq::destinations::sumologic
