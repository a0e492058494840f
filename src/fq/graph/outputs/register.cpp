#include "fq/graph/outputs/register.h"

#include <set>

#include "fq/destinations/register.h"
#include "fq/graph/outputs/archive/node_types.h"
#include "fq/graph/outputs/backend_types.h"
#include "fq/graph/outputs/notify/node_types.h"
#include "fq/graph/outputs/streaming/nodes.h"

namespace fq::graph::outputs {

Result<void> Register(NodeRegistry& nodes) {
  destinations::DestinationRegistry destinations("destination");
  if (auto r = destinations::Register({.graph = &destinations}); !r) return r;
  // One line per streaming destination's node type, in catalogue order.
  std::vector<Result<NodeType>> streaming = {
      streaming::ElasticOutputNodeType(destinations),
      streaming::DatadogOutputNodeType(destinations),
      streaming::SplunkOutputNodeType(destinations),
      streaming::SumologicOutputNodeType(destinations),
      streaming::OpenMetricsOutputNodeType(destinations),
      streaming::TcpOutputNodeType(destinations),
      streaming::HttpOutputNodeType(destinations),
      streaming::FluentdOutputNodeType(destinations),
  };
  std::set<std::string> made;
  for (auto& t : streaming) {
    if (!t) return std::unexpected(t.error());
    made.insert(t->type);
    if (auto r = nodes.Add(std::move(*t)); !r) return r;
  }
  // A destination type without its node type here would be one no graph could name.
  for (const auto& type : destinations.Names()) {
    if (!made.contains(type)) return Errorf("destination type %q has no output node type", type);
  }
  // One line per backend output, then the archive and the notifier outputs.
  if (auto r = nodes.Add({
          PatternsOutputNodeType(),
          ArchiveBackendOutputNodeType(),
          MetricsOutputNodeType(),
          HealthOutputNodeType(),
      });
      !r) {
    return r;
  }
  if (auto r = nodes.Add(ArchiveOutputNodeTypes()); !r) return r;
  return nodes.Add({
      notify::SlackOutputNodeType(),
      notify::TeamsOutputNodeType(),
      notify::WebhookOutputNodeType(),
  });
}

}  // namespace fq::graph::outputs
