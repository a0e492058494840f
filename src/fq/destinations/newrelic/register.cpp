/*
 * Ties the workflow type name "newrelic" to a factory that makes pushers from Settings.
 */
#include "fq/destinations/newrelic/register.h"

#include "fq/destinations/newrelic/newrelic.h"

namespace fq::destinations::newrelic {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("newrelic", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::newrelic
