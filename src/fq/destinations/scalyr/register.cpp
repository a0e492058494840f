/*
 * Adds the "scalyr" factory to the workflow table; with that table null, nothing is registered.
 */
#include "fq/destinations/scalyr/register.h"

#include "fq/destinations/scalyr/scalyr.h"

namespace fq::destinations::scalyr {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("scalyr", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::scalyr
