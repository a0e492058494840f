#include "fq/destinations/otlp/register.h"

#include "fq/destinations/otlp/otlp.h"

namespace fq::destinations::otlp {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("otlp", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::otlp
