#include "fq/destinations/kafka/register.h"

#include "fq/destinations/kafka/kafka.h"

namespace fq::destinations::kafka {

Result<void> Register(output::DestinationRegistry& types) {
  return types.Register("kafka", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::kafka
