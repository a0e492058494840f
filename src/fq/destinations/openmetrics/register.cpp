/*
 * Adds the workflow factory first, then the graph type made from ParseGraphNode and
 * NewOpenMetricsDestination; if the first step fails, its error is returned and the second is not
 * tried.
 */
#include "fq/destinations/openmetrics/register.h"

#include "fq/destinations/openmetrics/graph.h"
#include "fq/destinations/openmetrics/openmetrics.h"

namespace fq::destinations::openmetrics {

Result<void> Register(const DestinationTables& types) {
  if (auto r = types.AddWorkflow("openmetrics", frame::MakeFactory<Settings>(NewPusher)); !r)
    return r;
  return types.AddGraph(MakeDestinationType("openmetrics_output", kDefaultWorkers, ParseGraphNode,
                                            NewOpenMetricsDestination));
}

}  // namespace fq::destinations::openmetrics
