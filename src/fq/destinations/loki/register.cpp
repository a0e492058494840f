#include "fq/destinations/loki/register.h"

#include "fq/destinations/loki/loki.h"

namespace fq::destinations::loki {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("loki", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::loki
