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

Result<PortOutputSettings> PortSettingsOf(const config::v3::Node& node) {
  const auto& o = node.Output;
  PortOutputSettings s;
  s.Name = node.Name;
  s.Type = node.Type;
  s.Host = o.Host;
  s.Port = node.Port;
  s.Endpoint = o.Endpoint;
  s.Schema = node.Schema;
  s.Encoder = node.Type == "fluentd_output" ? std::string("msgpack") : o.Encoder;
  s.UseLegacyFormatting = o.UseLegacyFormatting;
  s.CustomTags = o.CustomTags;
  if (s.Port > 65535) {
    return Errorf("output node %s: port %d is out of range 1-65535", node.Name, s.Port);
  }
  if (o.PoolSize < 0 || o.PoolSize > 1024) {
    return Errorf("output node %s: pool_size %d must be between 0 and 1024", node.Name, o.PoolSize);
  }
  s.PoolSize = static_cast<int>(o.PoolSize);
  if (!o.BufferPath.empty()) {
    output::outputbuffer::Config b;
    b.Path = o.BufferPath;
    b.TTL = o.BufferTTL.value_or(Duration{0});
    b.MaxSize = o.BufferMaxByteSize ? o.BufferMaxByteSize->Bytes() : 0;
    if (b.TTL < Duration::zero()) {
      return Errorf("output node %s: buffer_ttl %v must not be negative", node.Name, b.TTL);
    }
    if (b.MaxSize < 0) {
      return Errorf("output node %s: buffer_max_bytesize %d must not be negative", node.Name,
                    b.MaxSize);
    }
    s.Buffer = b;
  }
  return s;
}

std::vector<destinations::port::Option> PortOptions(
    const PortOutputSettings& s, std::shared_ptr<model::HealthManager> health_manager) {
  std::vector<destinations::port::Option> options;
  if (s.UseLegacyFormatting) {
    options.push_back(destinations::port::WithLegacyFormatting());
    if (!s.CustomTags.empty()) options.push_back(destinations::port::WithCustomTags(s.CustomTags));
  }
  if (s.Port != 0 && !s.Host.empty()) {
    options.push_back(destinations::port::WithTCP(s.Host, s.Port, s.PoolSize));
  }
  if (!s.Endpoint.empty())
    options.push_back(destinations::port::WithHTTP(s.Endpoint, health_manager));
  if (!s.Schema.empty())
    options.push_back(destinations::port::WithSchema(s.Schema, s.Encoder == "json"));
  if (!s.Encoder.empty()) options.push_back(destinations::port::WithEncoder(s.Encoder));
  return options;
}

Result<PusherAndArchive> CreatePortPusher(const ExecutionFlowRuntime& rt,
                                          const config::v3::Node& node) {
  auto features = NodeFeatures(rt, node);
  if (!features) return features.error();
  const char* message =
      node.Type == "http_output"      ? "failed to create HTTP push strategy for: %s, err: %v"
      : node.Type == "fluentd_output" ? "failed to create fluentD push strategy for: %s, err: %v"
                                      : "failed to create TCP push strategy for: %s, err: %v";
  auto settings = PortSettingsOf(node);
  if (!settings) return Errorf(message, node.Name, settings.error());
  const output::DestinationView runtime = RuntimeOf(rt);
  auto strategy = destinations::port::NewPushStrategy(
      runtime, *features, node.Name, kFailedItemsCheckInterval, settings->Buffer,
      PortOptions(*settings, runtime.health_manager));
  if (!strategy) return Errorf(message, node.Name, strategy.error());
  auto pusher = NewPusher(runtime, *strategy, kPortPusherWorkers);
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
