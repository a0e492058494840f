#include "fq/destinations/cloudmonitoring/register.h"

#include "fq/destinations/cloudmonitoring/cloudmonitoring.h"

namespace fq::destinations::cloudmonitoring {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("cloudmonitoring", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::cloudmonitoring
