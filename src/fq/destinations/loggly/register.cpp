/*
 * Binds the name "loggly" to a factory over NewPusher and hands back AddWorkflow's result.
 */
#include "fq/destinations/loggly/register.h"

#include "fq/destinations/loggly/loggly.h"

namespace fq::destinations::loggly {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("loggly", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::loggly
