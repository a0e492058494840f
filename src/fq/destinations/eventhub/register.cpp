#include "fq/destinations/eventhub/register.h"

#include "fq/destinations/eventhub/eventhub.h"

namespace fq::destinations::eventhub {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("eventhubstream", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::eventhub
