#include "fq/destinations/register.h"

#include "fq/destinations/port/register.h"

namespace fq::destinations {

Result<void> RegisterDestinations(DestinationRegistry& types) {
  // One line per destination.
  if (auto r = port::Register(types); !r) return r;
  return Ok();
}

Result<void> RegisterComponents(ComponentRegistry& registry) {
  return port::RegisterComponents(registry);
}

}  // namespace fq::destinations
