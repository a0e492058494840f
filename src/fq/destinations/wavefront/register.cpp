#include "fq/destinations/wavefront/register.h"

#include "fq/destinations/wavefront/wavefront.h"

namespace fq::destinations::wavefront {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("wavefront", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::wavefront
