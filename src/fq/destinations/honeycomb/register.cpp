/*
 * Adds the workflow type "honeycomb" to the given tables, with a factory making its pusher from
 * Settings.
 */
#include "fq/destinations/honeycomb/register.h"

#include "fq/destinations/honeycomb/honeycomb.h"

namespace fq::destinations::honeycomb {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow("honeycomb", frame::MakeFactory<Settings>(NewPusher));
}

}  // namespace fq::destinations::honeycomb
