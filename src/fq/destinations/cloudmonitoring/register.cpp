#include "fq/destinations/cloudmonitoring/register.h"

#include "fq/destinations/cloudmonitoring/cloudmonitoring.h"

namespace fq::destinations::cloudmonitoring {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("cloudmonitoring", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::cloudmonitoring
