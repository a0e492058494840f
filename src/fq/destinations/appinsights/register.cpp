#include "fq/destinations/appinsights/register.h"

#include "fq/destinations/appinsights/appinsights.h"

namespace fq::destinations::appinsights {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("azure", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::appinsights
