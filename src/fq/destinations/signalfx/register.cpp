/*
 * Adds the "signalfx" factory to the workflow table; with that table null, nothing is registered.
 */
#include "fq/destinations/signalfx/register.h"

#include "fq/destinations/signalfx/signalfx.h"

namespace fq::destinations::signalfx {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("signalfx", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::signalfx
