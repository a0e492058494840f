// The output node types of the streaming destinations: each the node type of a registered
// destination type (destinations/registry.h) with its catalogue entry, its form and its checks,
// one file per destination.
#pragma once

#include "fq/base/error.h"
#include "fq/config/v3/validation.h"
#include "fq/destinations/registry.h"
#include "fq/graph/registry.h"

namespace fq::graph::outputs::streaming {

using Destinations = destinations::DestinationRegistry;

Result<NodeType> ElasticOutputNodeType(const Destinations& destinations);
Result<NodeType> DatadogOutputNodeType(const Destinations& destinations);
Result<NodeType> SplunkOutputNodeType(const Destinations& destinations);
Result<NodeType> SumologicOutputNodeType(const Destinations& destinations);
Result<NodeType> OpenMetricsOutputNodeType(const Destinations& destinations);
Result<NodeType> TcpOutputNodeType(const Destinations& destinations);
Result<NodeType> HttpOutputNodeType(const Destinations& destinations);
Result<NodeType> FluentdOutputNodeType(const Destinations& destinations);

// The node type of the destination type `type`; fails when no destination registered it.
Result<NodeType> DestinationNode(const Destinations& destinations, std::string_view type);

// The defaults every streaming output shares: its buffer, its TLS section, its features.
std::vector<KeyDefault> StreamingDefaults();

// The data types the streaming destinations take unless they name their own.
const std::vector<std::string>& WideDataTypes();

// The check of a destination that sends to its `endpoint` and may send custom tags.
void ValidateEndpointAndTags(const config::v3::Node& n, config::v3::ValidationError& r);

}  // namespace fq::graph::outputs::streaming
