#include "fq/destinations/dynatrace/register.h"

#include "fq/destinations/dynatrace/dynatrace.h"

namespace fq::destinations::dynatrace {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("dynatrace", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::dynatrace
