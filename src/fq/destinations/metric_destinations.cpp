/*
 * Fills the destination tables by calling one register function per destination namespace, in the
 * order written. The first error ends the run and goes back to the caller unchanged, so
 * destinations further down are then not registered. Entries added before the failure stay in the
 * table, since nothing here takes them out again. Workflow types and graph outputs have separate
 * functions that can fail independently.
 */
#include "fq/destinations/metric_destinations.h"

#include "fq/destinations/appdynamics/register.h"
#include "fq/destinations/appinsights/register.h"
#include "fq/destinations/cloudmonitoring/register.h"
#include "fq/destinations/datadog/register.h"
#include "fq/destinations/dynatrace/register.h"
#include "fq/destinations/honeycomb/register.h"
#include "fq/destinations/influxdb/register.h"
#include "fq/destinations/newrelic/register.h"
#include "fq/destinations/openmetrics/register.h"
#include "fq/destinations/otlp/register.h"
#include "fq/destinations/signalfx/register.h"
#include "fq/destinations/wavefront/register.h"

namespace fq::destinations {

Result<void> RegisterMetricDestinations(output::DestinationRegistry& types) {
  // One line per destination.
  if (auto r = appinsights::Register(types); !r) return r;
  if (auto r = cloudmonitoring::Register(types); !r) return r;
  if (auto r = datadog::Register(types); !r) return r;
  if (auto r = dynatrace::Register(types); !r) return r;
  if (auto r = influxdb::Register(types); !r) return r;
  if (auto r = newrelic::Register(types); !r) return r;
  if (auto r = honeycomb::Register(types); !r) return r;
  if (auto r = appdynamics::Register(types); !r) return r;
  if (auto r = openmetrics::Register(types); !r) return r;
  if (auto r = otlp::Register(types); !r) return r;
  if (auto r = signalfx::Register(types); !r) return r;
  if (auto r = wavefront::Register(types); !r) return r;
  return Ok();
}

// A destination with a graph form needs a line here as well as one in RegisterMetricDestinations;
// neither list is derived from the other.
Result<void> RegisterMetricGraphOutputs(DestinationRegistry& types) {
  if (auto r = datadog::RegisterGraph(types); !r) return r;
  if (auto r = openmetrics::RegisterGraph(types); !r) return r;
  return Ok();
}

}  // namespace fq::destinations
