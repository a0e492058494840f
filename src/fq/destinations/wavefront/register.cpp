/*
 * Adds one workflow type to the caller's tables and passes that call's result back unchanged.
 */
#include "fq/destinations/wavefront/register.h"

#include "fq/destinations/wavefront/wavefront.h"

namespace fq::destinations::wavefront {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("wavefront", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::wavefront
