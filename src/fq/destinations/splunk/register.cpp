/*
 * Adds the workflow type first and the graph output second; if the first is refused, its error is
 * returned and the second is not tried.
 */
#include "fq/destinations/splunk/register.h"

#include "fq/destinations/splunk/graph.h"
#include "fq/destinations/splunk/splunk.h"

namespace fq::destinations::splunk {

Result<void> Register(const DestinationTables& types) {
  if (auto r = types.AddWorkflow("splunk", frame::MakeFactory<Settings>(NewPusher)); !r) return r;
  // The event collector takes no output buffer.
  return types.AddGraph(
      MakeDestinationType("splunk_output", kDefaultWorkers, ParseGraphNode, NewSplunkDestination));
}

}  // namespace fq::destinations::splunk
