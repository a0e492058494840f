#include "fq/destinations/register.h"

#include "fq/destinations/appdynamics/register.h"
#include "fq/destinations/appinsights/register.h"
#include "fq/destinations/cloudmonitoring/register.h"
#include "fq/destinations/cloudwatch/register.h"
#include "fq/destinations/cribl/register.h"
#include "fq/destinations/datadog/register.h"
#include "fq/destinations/dynatrace/register.h"
#include "fq/destinations/elastic/register.h"
#include "fq/destinations/eventhub/register.h"
#include "fq/destinations/honeycomb/register.h"
#include "fq/destinations/humio/register.h"
#include "fq/destinations/influxdb/register.h"
#include "fq/destinations/kafka/register.h"
#include "fq/destinations/loggly/register.h"
#include "fq/destinations/logzio/register.h"
#include "fq/destinations/loki/register.h"
#include "fq/destinations/newrelic/register.h"
#include "fq/destinations/openmetrics/register.h"
#include "fq/destinations/otlp/register.h"
#include "fq/destinations/port/register.h"
#include "fq/destinations/scalyr/register.h"
#include "fq/destinations/signalfx/register.h"
#include "fq/destinations/splunk/register.h"
#include "fq/destinations/sumologic/register.h"
#include "fq/destinations/wavefront/register.h"

namespace fq::destinations {

Result<void> Register(const DestinationTables& types) {
  // One line per destination.
  if (auto r = appdynamics::Register(types); !r) return r;
  if (auto r = appinsights::Register(types); !r) return r;
  if (auto r = cloudmonitoring::Register(types); !r) return r;
  if (auto r = cloudwatch::Register(types); !r) return r;
  if (auto r = cribl::Register(types); !r) return r;
  if (auto r = datadog::Register(types); !r) return r;
  if (auto r = dynatrace::Register(types); !r) return r;
  if (auto r = elastic::Register(types); !r) return r;
  if (auto r = eventhub::Register(types); !r) return r;
  if (auto r = honeycomb::Register(types); !r) return r;
  if (auto r = humio::Register(types); !r) return r;
  if (auto r = influxdb::Register(types); !r) return r;
  if (auto r = kafka::Register(types); !r) return r;
  if (auto r = loggly::Register(types); !r) return r;
  if (auto r = logzio::Register(types); !r) return r;
  if (auto r = loki::Register(types); !r) return r;
  if (auto r = newrelic::Register(types); !r) return r;
  if (auto r = openmetrics::Register(types); !r) return r;
  if (auto r = otlp::Register(types); !r) return r;
  if (auto r = port::Register(types); !r) return r;
  if (auto r = scalyr::Register(types); !r) return r;
  if (auto r = signalfx::Register(types); !r) return r;
  if (auto r = splunk::Register(types); !r) return r;
  if (auto r = sumologic::Register(types); !r) return r;
  if (auto r = wavefront::Register(types); !r) return r;
  return Ok();
}

}  // namespace fq::destinations
