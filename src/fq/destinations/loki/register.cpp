/*
 * Ties the workflow type name "loki" to a factory that makes pushers from Settings.
 */
#include "fq/destinations/loki/register.h"

#include "fq/destinations/loki/loki.h"

namespace fq::destinations::loki {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("loki", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::loki
