#include "fq/destinations/otlp/register.h"

#include "fq/destinations/otlp/otlp.h"

namespace fq::destinations::otlp {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("otlp", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::otlp
