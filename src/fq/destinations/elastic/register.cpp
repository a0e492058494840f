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

Result<void> RegisterComponents(ComponentRegistry& registry) {
  auto make = [](bool failing) {
    return [failing](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Address = {"http://127.0.0.1:9"};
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
