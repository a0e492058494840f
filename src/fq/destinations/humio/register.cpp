/*
 * Adds the workflow type "humio" to the given tables, with a factory for its pusher.
 */
#include "fq/destinations/humio/register.h"

#include "fq/destinations/humio/humio.h"

namespace fq::destinations::humio {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("humio", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::humio
