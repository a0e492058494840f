#include "fq/destinations/appdynamics/register.h"

#include "fq/destinations/appdynamics/appdynamics.h"

namespace fq::destinations::appdynamics {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("appdynamics", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::appdynamics
