#include "fq/destinations/eventhub/register.h"

#include "fq/destinations/eventhub/eventhub.h"

namespace fq::destinations::eventhub {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("eventhubstream", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::eventhub
