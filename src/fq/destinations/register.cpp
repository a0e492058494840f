#include "fq/destinations/register.h"

#include "fq/destinations/cloudwatch/register.h"
#include "fq/destinations/cribl/register.h"
#include "fq/destinations/elastic/register.h"
#include "fq/destinations/eventhub/register.h"
#include "fq/destinations/humio/register.h"
#include "fq/destinations/kafka/register.h"
#include "fq/destinations/loggly/register.h"
#include "fq/destinations/logzio/register.h"
#include "fq/destinations/loki/register.h"
#include "fq/destinations/metric_destinations.h"
#include "fq/destinations/port/register.h"
#include "fq/destinations/scalyr/register.h"
#include "fq/destinations/splunk/register.h"
#include "fq/destinations/sumologic/register.h"

namespace fq::destinations {

Result<void> RegisterDestinations(DestinationRegistry& types) {
  // One line per destination.
  if (auto r = port::Register(types); !r) return r;
  if (auto r = splunk::RegisterGraph(types); !r) return r;
  if (auto r = sumologic::RegisterGraph(types); !r) return r;
  if (auto r = elastic::RegisterGraph(types); !r) return r;
  if (auto r = RegisterMetricGraphOutputs(types); !r) return r;
  return Ok();
}

Result<void> RegisterFirstGeneration(output::DestinationRegistry& types) {
  // One line per destination.
  if (auto r = cloudwatch::Register(types); !r) return r;
  if (auto r = cribl::Register(types); !r) return r;
  if (auto r = elastic::Register(types); !r) return r;
  if (auto r = eventhub::Register(types); !r) return r;
  if (auto r = humio::Register(types); !r) return r;
  if (auto r = kafka::Register(types); !r) return r;
  if (auto r = loggly::Register(types); !r) return r;
  if (auto r = logzio::Register(types); !r) return r;
  if (auto r = loki::Register(types); !r) return r;
  if (auto r = RegisterMetricDestinations(types); !r) return r;
  if (auto r = scalyr::Register(types); !r) return r;
  if (auto r = splunk::Register(types); !r) return r;
  if (auto r = sumologic::Register(types); !r) return r;
  return Ok();
}

}  // namespace fq::destinations
