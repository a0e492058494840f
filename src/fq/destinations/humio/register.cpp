#include "fq/destinations/humio/register.h"

#include "fq/destinations/humio/humio.h"

namespace fq::destinations::humio {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("humio", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::humio
