#include "fq/destinations/loggly/register.h"

#include "fq/destinations/loggly/loggly.h"

namespace fq::destinations::loggly {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("loggly", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::loggly
