#include "fq/destinations/port/settings.h"

#include "fq/base/format.h"
#include "fq/destinations/port/sender.h"

namespace fq::destinations::port {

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

std::vector<Option> PortOptions(const PortOutputSettings& s,
                                std::shared_ptr<model::HealthManager> health_manager) {
  std::vector<Option> options;
  if (s.UseLegacyFormatting) {
    options.push_back(WithLegacyFormatting());
    if (!s.CustomTags.empty()) options.push_back(WithCustomTags(s.CustomTags));
  }
  if (s.Port != 0 && !s.Host.empty()) {
    options.push_back(WithTCP(s.Host, s.Port, s.PoolSize));
  }
  if (!s.Endpoint.empty()) options.push_back(WithHTTP(s.Endpoint, health_manager));
  if (!s.Schema.empty()) options.push_back(WithSchema(s.Schema, s.Encoder == "json"));
  if (!s.Encoder.empty()) options.push_back(WithEncoder(s.Encoder));
  return options;
}

Result<std::shared_ptr<output::StreamingDestination>> NewPortDestination(
    const output::DestinationView& view, model::Features features,
    const PortOutputSettings& settings, Duration failed_check_interval) {
  auto made = NewPortDestination(view, std::move(features), settings.Name, failed_check_interval,
                                 settings.Buffer, PortOptions(settings, view.health_manager));
  if (!made) return made.error();
  return std::shared_ptr<output::StreamingDestination>(std::move(*made));
}

}  // namespace fq::destinations::port
