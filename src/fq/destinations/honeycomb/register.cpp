#include "fq/destinations/honeycomb/register.h"

#include "fq/destinations/honeycomb/honeycomb.h"

namespace fq::destinations::honeycomb {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("honeycomb", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::honeycomb
