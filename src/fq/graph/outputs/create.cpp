#include "fq/graph/outputs/create.h"

#include "fq/base/format.h"
#include "fq/graph/outputs/pusher.h"

namespace fq::graph::outputs {

output::DestinationView RuntimeOf(const ExecutionFlowRuntime& rt) {
  output::DestinationView out = output::DestinationView::From(rt.services);
  if (!rt.node.tag.empty()) out.tag = rt.node.tag;
  if (rt.node.logger) out.logger = rt.node.logger;
  if (rt.node.item_factory) out.item_factory = rt.node.item_factory;
  if (rt.node.health_manager) out.health_manager = rt.node.health_manager;
  if (rt.node.clock != nullptr) out.clock = rt.node.clock;
  if (!rt.agent_mode.empty()) out.agent_mode = rt.agent_mode;
  return out;
}

Result<model::Features> NodeFeatures(const ExecutionFlowRuntime& rt, const config::v3::Node& node) {
  const model::FeaturesOption options[] = {model::WithAgentMode(rt.agent_mode),
                                           model::WithConfigVersion("v3")};
  return model::NewFeaturesV3(node.Output.Features, options);
}

Result<PusherAndArchive> CreatePortPusher(const ExecutionFlowRuntime& rt,
                                          const config::v3::Node& node) {
  auto features = NodeFeatures(rt, node);
  if (!features) return features.error();
  const char* message =
      node.Type == "http_output"      ? "failed to create HTTP push strategy for: %s, err: %v"
      : node.Type == "fluentd_output" ? "failed to create fluentD push strategy for: %s, err: %v"
                                      : "failed to create TCP push strategy for: %s, err: %v";
  auto settings = destinations::port::PortSettingsOf(node);
  if (!settings) return Errorf(message, node.Name, settings.error());
  const output::DestinationView runtime = RuntimeOf(rt);
  auto destination = destinations::port::NewPortDestination(runtime, *features, *settings,
                                                            kFailedItemsCheckInterval);
  if (!destination) return Errorf(message, node.Name, destination.error());
  auto pusher = NewPusher(runtime, *destination, kPortPusherWorkers);
  if (!pusher) return Errorf("failed to create pusher for: %s, err: %v", node.Name, pusher.error());
  return PusherAndArchive{.pusher = *pusher, .archive_def = false};
}

Result<PusherAndArchive> CreateBackendPusher(const ExecutionFlowRuntime& rt,
                                             const config::v3::Node& node) {
  if (auto features = NodeFeatures(rt, node); !features) return features.error();
  if (!rt.fq_pusher) return Errorf("the run has no backend pusher for: %s", node.Name);
  return PusherAndArchive{.pusher = rt.fq_pusher, .archive_def = false};
}

model::TriggerNotificationDef NotificationDefOf(const config::v3::Node& node) {
  model::TriggerNotificationDef def;
  def.Endpoint = node.Output.Endpoint;
  def.SuppressionWindow = node.Output.SuppressionWindow == Duration::zero()
                              ? Duration(std::chrono::minutes(20))
                              : node.Output.SuppressionWindow;
  if (const auto& content = node.Output.NotifyContent) {
    def.AdvancedContent = content->AdvancedContent;
    if (!content->Title.empty()) def.Title = content->Title;
    def.CustomFields = content->CustomFields;
    def.DisableDefaultFields = content->DisableDefaultFields;
  }
  return def;
}

}  // namespace fq::graph::outputs
