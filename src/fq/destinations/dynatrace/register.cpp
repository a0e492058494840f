/*
 * Registers the "dynatrace" workflow type with a factory around NewPusher and returns the outcome
 * of AddWorkflow.
 */
#include "fq/destinations/dynatrace/register.h"

#include "fq/destinations/dynatrace/dynatrace.h"

namespace fq::destinations::dynatrace {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("dynatrace", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::dynatrace
