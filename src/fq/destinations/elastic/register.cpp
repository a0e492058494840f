#include "fq/destinations/elastic/register.h"

#include "fq/destinations/elastic/elastic.h"
#include "fq/destinations/elastic/graph.h"

namespace fq::destinations::elastic {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register(
      "elastic",
      frame::MakeFactory<Settings>([](const frame::View& v, const model::Features& f,
                                      std::string_view name,
                                      const Settings& s) -> Result<std::shared_ptr<Pusher>> {
        auto p = NewPusher(v, f, name, s);
        if (!p) return Errorf("failed to create elastic pusher, err: %v", p.error());
        return p;
      }));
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
  return types.Register("elastic_output", MakeDestinationType("elastic_output", kDefaultWorkers,
                                                              ParseGraphNode, NewGraphOutput));
}

}  // namespace fq::destinations::elastic
