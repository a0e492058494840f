#include "fq/destinations/newrelic/register.h"

#include "fq/destinations/newrelic/newrelic.h"

namespace fq::destinations::newrelic {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("newrelic", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::newrelic
