#include "fq/destinations/appinsights/register.h"

#include "fq/destinations/appinsights/appinsights.h"

namespace fq::destinations::appinsights {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("azure", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::appinsights
