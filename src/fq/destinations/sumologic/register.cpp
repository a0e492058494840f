/*
 * Adds the workflow type first and the graph output second to the caller's tables, stopping at the
 * first error, so a refused workflow leaves no output added.
 */
#include "fq/destinations/sumologic/register.h"

#include "fq/destinations/sumologic/graph.h"
#include "fq/destinations/sumologic/sumologic.h"

namespace fq::destinations::sumologic {

Result<void> Register(const DestinationTables& types) {
  if (auto r = types.AddWorkflow("sumologic", frame::MakeFactory<Settings>(NewPusher)); !r)
    return r;
  return types.AddGraph(MakeDestinationType("sumologic_output", kDefaultWorkers, ParseGraphNode,
                                            NewSumoLogicDestination));
}

}  // namespace fq::destinations::sumologic
