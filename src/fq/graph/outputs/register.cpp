#include "fq/graph/outputs/register.h"

#include "fq/destinations/register.h"
#include "fq/graph/outputs/archive/node_types.h"
#include "fq/graph/outputs/create.h"
#include "fq/graph/outputs/notify/node_types.h"

namespace fq::graph::outputs {

Result<void> Register(NodeRegistry& nodes) {
  // Every destination type is an output node type.
  destinations::DestinationRegistry destinations("destination");
  if (auto r = destinations::Register({.graph = &destinations}); !r) return r;
  for (const auto& type : destinations.Names()) {
    auto destination = destinations.Find(type);
    if (!destination) return std::unexpected(destination.error());
    if (auto r = nodes.Add(DestinationNodeType(**destination)); !r) return r;
  }
  if (auto r = nodes.Add(ArchiveOutputNodeTypes()); !r) return r;
  // One line per backend output.
  return nodes.Add({
      BackendOutputNodeType("fq_patterns_output"),
      BackendOutputNodeType("fq_archive_output"),
      BackendOutputNodeType("fq_metrics_output"),
      BackendOutputNodeType("fq_health_output"),
      // notifier outputs
      notify::SlackOutputNodeType(),
      notify::TeamsOutputNodeType(),
      notify::WebhookOutputNodeType(),
  });
}

}  // namespace fq::graph::outputs
