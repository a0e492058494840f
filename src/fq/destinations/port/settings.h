// The port destination's settings as an output node configures them ("tcp_output",
// "http_output", "fluentd_output"), validated once into an immutable record, and the
// destination made from them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/model/features.h"
#include "fq/model/health.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/streaming_destination.h"

namespace fq::destinations::port {

class PortDestination;
using Option = std::function<Result<void>(PortDestination&)>;

// What a port output node ("tcp_output", "http_output", "fluentd_output") configures.
struct PortOutputSettings {
  std::string Name;
  std::string Type;
  std::string Host;
  uint64_t Port = 0;
  int PoolSize = 0;
  std::string Endpoint;
  std::string Schema;
  std::string Encoder;  // "msgpack" for fluentd_output, whatever is configured
  bool UseLegacyFormatting = false;
  std::map<std::string, std::string> CustomTags;
  std::optional<output::outputbuffer::Config> Buffer;
};

// Fails naming the node and the key for a port outside 1-65535, a negative pool size or a
// negative buffer size.
Result<PortOutputSettings> PortSettingsOf(const config::v3::Node& node);
// The destination options of the settings, in the order they apply.
std::vector<Option> PortOptions(const PortOutputSettings& s,
                                std::shared_ptr<model::HealthManager> health_manager);

// The destination of a port output node, its sends kept in the output buffer when the settings
// have one (tried again every `failed_check_interval`).
Result<std::shared_ptr<output::StreamingDestination>> NewPortDestination(
    const output::DestinationView& view, model::Features features,
    const PortOutputSettings& settings, Duration failed_check_interval);

}  // namespace fq::destinations::port
