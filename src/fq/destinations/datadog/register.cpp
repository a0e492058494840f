/*
 * Adds the "datadog" workflow type first and the "datadog_output" graph node type second; if the
 * first registration fails, its error is returned and the second is not tried.
 */
#include "fq/destinations/datadog/register.h"

#include "fq/destinations/datadog/datadog.h"
#include "fq/destinations/datadog/graph.h"

namespace fq::destinations::datadog {

Result<void> Register(const DestinationTables& types) {
  if (auto r = types.AddWorkflow("datadog", frame::MakeFactory<Settings>(NewPusher)); !r) return r;
  return types.AddGraph(MakeDestinationType("datadog_output", kDefaultWorkers, ParseGraphNode,
                                            NewDatadogDestination));
}

}  // namespace fq::destinations::datadog
