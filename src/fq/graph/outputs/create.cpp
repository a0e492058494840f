/*
 * Turns an output node's configuration into a pusher in two steps: a parse step that checks the
 * node and yields settings, and a create step that combines them with the run's services. A
 * destination type brings its own parse and create functions, and its product is wrapped by
 * NewPusher; a backend output makes nothing and hands out the pusher the run already holds.
 * Features are parsed in both steps, first without the agent mode and then with it, because the
 * mode comes from the run.
 */
#include "fq/graph/outputs/create.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/graph/outputs/pusher.h"

namespace fq::graph::outputs {
namespace {

// The features as a node configures them, checked before anything is made from the node: what
// the agent mode changes is which data sets stay, never whether the text parses.
Result<void> CheckFeatures(const config::v3::Node& node) {
  const model::FeaturesOption options[] = {model::WithConfigVersion("v3")};
  auto features = model::NewFeaturesV3(node.Output.Features, options);
  if (!features) return std::unexpected(features.error());
  return {};
}

struct OutputNodeSettings {
  config::v3::Node node;
  ParsedConfig destination;
};

// What an output node's create takes of the run.
struct OutputNodeView {
  output::DestinationView destination;
  // The run's value as it stands, even when empty, whereas destination.agent_mode then keeps what
  // the services gave.
  std::string agent_mode;
  std::shared_ptr<StoppableItemPusher> fq_pusher;  // the backend outputs'

  static OutputNodeView From(const FlowServices& rt) {
    return {DestinationViewOf(rt), rt.agent_mode, rt.fq_pusher};
  }
};

}  // namespace

output::DestinationView DestinationViewOf(const FlowServices& rt) {
  output::DestinationView out = output::DestinationView::From(rt.services);
  // From here on a value set on the node or run replaces the one from the services, and an unset
  // one leaves it: an empty tag does not clear out.tag.
  if (!rt.node.tag.empty()) out.tag = rt.node.tag;
  if (rt.node.logger) out.logger = rt.node.logger;
  if (rt.node.item_factory) out.item_factory = rt.node.item_factory;
  if (rt.node.health_manager) out.health_manager = rt.node.health_manager;
  if (rt.node.clock != nullptr) out.clock = rt.node.clock;
  if (!rt.agent_mode.empty()) out.agent_mode = rt.agent_mode;
  return out;
}

Result<model::Features> NodeFeatures(const std::string& agent_mode, const config::v3::Node& node) {
  const model::FeaturesOption options[] = {model::WithAgentMode(agent_mode),
                                           model::WithConfigVersion("v3")};
  return model::NewFeaturesV3(node.Output.Features, options);
}

NodeType DestinationNodeType(destinations::DestinationType destination) {
  // Both lambdas hold this one immutable record, so it lives as long as either of them does.
  auto type = std::make_shared<const destinations::DestinationType>(std::move(destination));
  NodeType node_type = MakeNodeType(
      type->type, Kind::kDestination,
      [type](const config::v3::Node& node) -> Result<OutputNodeSettings> {
        if (auto ok = CheckFeatures(node); !ok) return std::unexpected(ok.error());
        auto settings = type->parse(node);
        if (!settings) return std::unexpected(settings.error());
        return OutputNodeSettings{node, std::move(*settings)};
      },
      [type](const OutputNodeView& view, const OutputNodeSettings& s) -> Result<PusherAndArchive> {
        auto features = NodeFeatures(view.agent_mode, s.node);
        if (!features) return std::unexpected(features.error());
        auto made = type->create(view.destination, *features, s.destination);
        if (!made) return std::unexpected(made.error());
        auto pusher = NewPusher(view.destination, std::move(*made));
        if (!pusher) {
          // Only this failure gains the node's name; errors from the features and from
          // type->create pass through unchanged.
          return Errorf("failed to create pusher for: %s, err: %v", s.node.Name, pusher.error());
        }
        return PusherAndArchive{.pusher = *pusher, .archive_def = false};
      });
  node_type.built = type->built;
  return node_type;
}

NodeType BackendOutputNodeType(std::string type) {
  return MakeNodeType(
      std::move(type), Kind::kBackendOutput,
      [](const config::v3::Node& node) -> Result<config::v3::Node> {
        if (auto ok = CheckFeatures(node); !ok) return std::unexpected(ok.error());
        return node;
      },
      [](const OutputNodeView& view, const config::v3::Node& node) -> Result<PusherAndArchive> {
        // The parsed features are dropped, since the shared pusher is already made; just a failure
        // matters, and it stops the node.
        if (auto features = NodeFeatures(view.agent_mode, node); !features) return features.error();
        if (!view.fq_pusher) return Errorf("the run has no backend pusher for: %s", node.Name);
        return PusherAndArchive{.pusher = view.fq_pusher, .archive_def = false};
      });
}

model::TriggerNotificationDef NotificationDefOf(const config::v3::Node& node) {
  model::TriggerNotificationDef def;
  def.Endpoint = node.Output.Endpoint;
  // Zero stands for not set, so a node that asks for 0 gets 20 minutes, while one that asks for 5
  // minutes keeps 5.
  def.SuppressionWindow = node.Output.SuppressionWindow == Duration::zero()
                              ? Duration(std::chrono::minutes(20))
                              : node.Output.SuppressionWindow;
  if (const auto& content = node.Output.NotifyContent) {
    def.AdvancedContent = content->AdvancedContent;
    // An empty title leaves def.Title at its own default, while the other three content fields are
    // copied whatever they hold.
    if (!content->Title.empty()) def.Title = content->Title;
    def.CustomFields = content->CustomFields;
    def.DisableDefaultFields = content->DisableDefaultFields;
  }
  return def;
}

}  // namespace fq::graph::outputs
