// The destination types: one record per output node type a destination serves — its type, the
// streamer workers it sends with, how a configured node becomes its settings (parse, run once)
// and how the settings become the destination (create). Each destination registers its types
// in its folder's register.cpp, one `Register(const DestinationTables&)` for both generations
// (its graph output node types and its workflow-generation type), which
// destinations/register.cpp calls for every folder built (the list CMake generates). A
// destination never includes a graph header: the graph side of a graph type, its node record
// with catalogue entry, form and checks, is in graph/outputs/streaming/.
//
//   Result<PortOutputSettings> ParsePort(const config::v3::Node& node);
//   Result<std::shared_ptr<output::StreamingDestination>> NewPort(
//       const output::DestinationView& view, const model::Features& features,
//       const PortOutputSettings& settings);
//   Result<void> Register(const DestinationTables& types) {
//     return types.AddGraph(MakeDestinationType("tcp_output", 1, ParsePort, NewPort));
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/parsed_config.h"
#include "fq/base/registry.h"
#include "fq/config/v3/config.h"
#include "fq/model/features.h"
#include "fq/output/destination_registry.h"
#include "fq/output/destination_view.h"
#include "fq/output/streaming_destination.h"

namespace fq::destinations {

// The streamer workers of a destination that names none.
inline constexpr int kDefaultWorkers = 2;

struct DestinationType {
  std::string type;
  int workers = kDefaultWorkers;
  // False for a type this build leaves out: it is known by name and refuses to be made.
  bool built = true;
  std::function<Result<ParsedConfig>(const config::v3::Node&)> parse;
  // The features are the node's "features" in the run's agent mode; the view's workers are
  // `workers`, and what it makes has its streamer made (output::Prepared).
  std::function<Result<std::shared_ptr<output::StreamingDestination>>(
      const output::DestinationView&, const model::Features&, const ParsedConfig&)>
      create;
};

// The record of one type from its parse, `Result<Settings>(const config::v3::Node&)`, and its
// create, `Result<std::shared_ptr<D>>(const output::DestinationView&, const model::Features&,
// const Settings&)` for a D that is an output::StreamingDestination.
template <class Parse, class Create>
DestinationType MakeDestinationType(std::string type, int workers, Parse parse, Create create) {
  using Settings = typename ReturnOf<Parse>::value_type;
  using Made = typename ReturnOf<Create>::value_type;
  static_assert(std::is_same_v<ArgOf<Parse, 0>, config::v3::Node>,
                "parse takes the configured node");
  static_assert(std::is_same_v<ArgOf<Create, 0>, output::DestinationView>,
                "create takes the destination view");
  static_assert(std::is_same_v<ArgOf<Create, 2>, Settings>, "create takes what parse makes");
  static_assert(std::is_convertible_v<Made, std::shared_ptr<output::StreamingDestination>>,
                "create makes a destination");
  DestinationType t;
  t.type = std::move(type);
  t.workers = workers;
  t.parse = [parse = std::move(parse)](const config::v3::Node& node) -> Result<ParsedConfig> {
    auto settings = parse(node);
    if (!settings) return std::unexpected(settings.error());
    return ParsedConfig::Of<Settings>(std::move(*settings));
  };
  t.create =
      [create = std::move(create), name = t.type, workers](
          const output::DestinationView& view, const model::Features& features,
          const ParsedConfig& parsed) -> Result<std::shared_ptr<output::StreamingDestination>> {
    const Settings* settings = parsed.Find<Settings>();
    if (settings == nullptr) {
      return Errorf("the settings of destination type %s are not its own", name);
    }
    // The destination's streamer is made with it, with the workers of its type.
    output::DestinationView with_workers = view;
    with_workers.workers = workers;
    auto made = create(with_workers, features, *settings);
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<output::StreamingDestination>(std::move(*made));
  };
  return t;
}

using DestinationRegistry = Registry<DestinationType>;

// The tables a destination's registration fills: the graph's output node types and the workflow
// generation's destination types. A table left null is not filled, so a run of one generation
// names only its own.
struct DestinationTables {
  DestinationRegistry* graph = nullptr;
  output::WorkflowDestinationRegistry* workflow = nullptr;

  // `type` under its own name in the graph's table.
  Result<void> AddGraph(DestinationType type) const {
    if (graph == nullptr) return {};
    std::string name = type.type;
    return graph->Register(std::move(name), std::move(type));
  }
  // `factory` under `name` in the workflow generation's table.
  Result<void> AddWorkflow(std::string name, output::DestinationFactory factory) const {
    if (workflow == nullptr) return {};
    return workflow->Register(std::move(name), std::move(factory));
  }
};

}  // namespace fq::destinations
