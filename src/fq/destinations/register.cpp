#include "fq/destinations/register.h"

#include "fq/destinations/port/register.h"

namespace fq::destinations {

Result<void> RegisterComponents(ComponentRegistry& registry) {
  // One line per destination.
  return port::RegisterComponents(registry);
}

}  // namespace fq::destinations
