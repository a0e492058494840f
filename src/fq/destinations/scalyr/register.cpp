#include "fq/destinations/scalyr/register.h"

#include "fq/destinations/scalyr/scalyr.h"

namespace fq::destinations::scalyr {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("scalyr", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::scalyr
