#include "fq/destinations/appdynamics/register.h"

#include "fq/destinations/appdynamics/appdynamics.h"

namespace fq::destinations::appdynamics {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("appdynamics", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::appdynamics
