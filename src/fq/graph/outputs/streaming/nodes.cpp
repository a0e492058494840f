/*
 * Holds what the streaming outputs share: the lookup that turns a registered destination into a
 * node type, the common defaults and data types, and the check for outputs with an endpoint.
 */
#include "fq/graph/outputs/streaming/nodes.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/outputs/create.h"

namespace fq::graph::outputs::streaming {

Result<NodeType> DestinationNode(const Destinations& destinations, std::string_view type) {
  auto destination = destinations.Find(type);
  if (!destination) return std::unexpected(destination.error());
  return DestinationNodeType(**destination);
}

// Builds a fresh list for each caller, in the order buffer, TLS, features.
std::vector<KeyDefault> StreamingDefaults() {
  std::vector<KeyDefault> out = BufferDefaults();
  for (auto& d : TlsDefaults()) out.push_back(std::move(d));
  out.push_back(AllFeatures());
  return out;
}

const std::vector<std::string>& WideDataTypes() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid.
  static const std::vector<std::string> types = {
      "cluster_pattern_and_sample", "fqac", "health", "log", "metric", "signal"};
  return types;
}

void ValidateEndpointAndTags(const config::v3::Node& n, config::v3::ValidationError& r) {
  static constexpr config::v3::rules::RequiredKey kKeys[] = {
      {"endpoint", &config::v3::Output::Endpoint}};
  config::v3::rules::ValidateRequired(n, r, kKeys);
  config::v3::rules::ValidateCustomTags(n, r);
}

}  // namespace fq::graph::outputs::streaming
