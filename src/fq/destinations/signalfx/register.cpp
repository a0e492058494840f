#include "fq/destinations/signalfx/register.h"

#include "fq/destinations/signalfx/signalfx.h"

namespace fq::destinations::signalfx {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("signalfx", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::signalfx
