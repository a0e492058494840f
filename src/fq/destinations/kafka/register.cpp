/*
 * Binds the name "kafka" to a factory over NewPusher and hands back AddWorkflow's result.
 */
#include "fq/destinations/kafka/register.h"

#include "fq/destinations/kafka/kafka.h"

namespace fq::destinations::kafka {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("kafka", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::kafka
