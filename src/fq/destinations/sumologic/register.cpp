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
  return types.Register("sumologic_output",
                        MakeDestinationType("sumologic_output", kDefaultWorkers, ParseGraphNode,
                                            NewGraphOutput));
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  auto make = [](std::string tag) {
    return [tag](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = "http://127.0.0.1:9/receiver/v1/http/x";
      s.CustomTags["team"] = tag;
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "sumologic_pusher",
      {.minimal = frame::Sample("SumoLogic-Pusher:sample", "log", make("{{ .Tag }}")),
       .failing_start = frame::Sample("SumoLogic-Pusher:sample", "log", make("{{ .Tag "))});
}

}  // namespace fq::destinations::sumologic
