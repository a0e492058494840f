#include "fq/destinations/port/register.h"

#include "fq/destinations/port/pusher.h"
#include "fq/destinations/port/settings.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::port {
namespace {

// A failure names the node in its type's words.
const char* FailureText(std::string_view type) {
  return type == "http_output"      ? "failed to create HTTP push strategy for: %s, err: %v"
         : type == "fluentd_output" ? "failed to create fluentD push strategy for: %s, err: %v"
                                    : "failed to create TCP push strategy for: %s, err: %v";
}

Result<PortOutputSettings> ParsePort(const config::v3::Node& node) {
  auto settings = PortSettingsOf(node);
  if (!settings) return Errorf(FailureText(node.Type), node.Name, settings.error());
  return settings;
}

// A receiver that is down is not an error here: the connection pool is made at a later send.
Result<std::shared_ptr<output::StreamingDestination>> NewPort(const output::DestinationView& view,
                                                              const model::Features& features,
                                                              const PortOutputSettings& settings) {
  auto destination = NewPortDestination(view, features, settings, kFailedItemsCheckInterval);
  if (!destination) {
    return Errorf(FailureText(settings.Type), settings.Name, destination.error());
  }
  return destination;
}

}  // namespace

Result<void> Register(const DestinationTables& types) {
  for (const char* type : {"tcp_output", "http_output", "fluentd_output"}) {
    if (auto r = types.AddGraph(MakeDestinationType(type, kPortWorkers, ParsePort, NewPort)); !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace fq::destinations::port
