#include "fq/destinations/cribl/register.h"

#include "fq/destinations/cribl/cribl.h"

namespace fq::destinations::cribl {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("cribl", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::cribl
