#include "fq/destinations/cribl/register.h"

#include "fq/destinations/cribl/cribl.h"

namespace fq::destinations::cribl {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("cribl", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::cribl
