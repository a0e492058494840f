#include "fq/destinations/register.h"

#include <string>

#include "fq/base/format.h"
#include "fq/destinations/built.h"  // FQ_DESTINATION_<FOLDER>, generated

#if FQ_DESTINATION_APPDYNAMICS
#include "fq/destinations/appdynamics/register.h"
#endif
#if FQ_DESTINATION_APPINSIGHTS
#include "fq/destinations/appinsights/register.h"
#endif
#if FQ_DESTINATION_CLOUDMONITORING
#include "fq/destinations/cloudmonitoring/register.h"
#endif
#if FQ_DESTINATION_CLOUDWATCH
#include "fq/destinations/cloudwatch/register.h"
#endif
#if FQ_DESTINATION_CRIBL
#include "fq/destinations/cribl/register.h"
#endif
#if FQ_DESTINATION_DATADOG
#include "fq/destinations/datadog/register.h"
#endif
#if FQ_DESTINATION_DYNATRACE
#include "fq/destinations/dynatrace/register.h"
#endif
#if FQ_DESTINATION_ELASTIC
#include "fq/destinations/elastic/register.h"
#endif
#if FQ_DESTINATION_EVENTHUB
#include "fq/destinations/eventhub/register.h"
#endif
#if FQ_DESTINATION_HONEYCOMB
#include "fq/destinations/honeycomb/register.h"
#endif
#if FQ_DESTINATION_HUMIO
#include "fq/destinations/humio/register.h"
#endif
#if FQ_DESTINATION_INFLUXDB
#include "fq/destinations/influxdb/register.h"
#endif
#if FQ_DESTINATION_KAFKA
#include "fq/destinations/kafka/register.h"
#endif
#if FQ_DESTINATION_LOGGLY
#include "fq/destinations/loggly/register.h"
#endif
#if FQ_DESTINATION_LOGZIO
#include "fq/destinations/logzio/register.h"
#endif
#if FQ_DESTINATION_LOKI
#include "fq/destinations/loki/register.h"
#endif
#if FQ_DESTINATION_NEWRELIC
#include "fq/destinations/newrelic/register.h"
#endif
#if FQ_DESTINATION_OPENMETRICS
#include "fq/destinations/openmetrics/register.h"
#endif
#if FQ_DESTINATION_OTLP
#include "fq/destinations/otlp/register.h"
#endif
#include "fq/destinations/port/register.h"
#if FQ_DESTINATION_SCALYR
#include "fq/destinations/scalyr/register.h"
#endif
#if FQ_DESTINATION_SIGNALFX
#include "fq/destinations/signalfx/register.h"
#endif
#if FQ_DESTINATION_SPLUNK
#include "fq/destinations/splunk/register.h"
#endif
#if FQ_DESTINATION_SUMOLOGIC
#include "fq/destinations/sumologic/register.h"
#endif
#if FQ_DESTINATION_WAVEFRONT
#include "fq/destinations/wavefront/register.h"
#endif

namespace fq::destinations {
namespace {

Error NotBuilt(std::string_view type) {
  return Errorf("destination type %q is not built into this agent", type);
}

// The types of the destinations this build leaves out are known by name, so a configuration
// that names one is refused with that reason when its pusher or node is made.
Result<void> RegisterLeftOut(const DestinationTables& types) {
  for (std::string_view type : kLeftOutGraphTypes) {
    DestinationType t;
    t.type = std::string(type);
    t.parse = [type](const config::v3::Node&) -> Result<ParsedConfig> { return NotBuilt(type); };
    t.create = [type](const output::DestinationView&, const model::Features&, const ParsedConfig&)
        -> Result<std::shared_ptr<output::StreamingDestination>> { return NotBuilt(type); };
    if (auto r = types.AddGraph(std::move(t)); !r) return r;
  }
  for (std::string_view type : kLeftOutWorkflowTypes) {
    auto refuse = [type](const output::StreamerView&, const model::Features&, std::string_view,
                         const Value&) -> Result<std::shared_ptr<model::StoppablePusher>> {
      return NotBuilt(type);
    };
    if (auto r = types.AddWorkflow(std::string(type), refuse); !r) return r;
  }
  return Ok();
}

}  // namespace

Result<void> Register(const DestinationTables& types) {
  // One line per destination, under its build switch (FQ_DESTINATION_<FOLDER>).
#if FQ_DESTINATION_APPDYNAMICS
  if (auto r = appdynamics::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_APPINSIGHTS
  if (auto r = appinsights::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_CLOUDMONITORING
  if (auto r = cloudmonitoring::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_CLOUDWATCH
  if (auto r = cloudwatch::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_CRIBL
  if (auto r = cribl::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_DATADOG
  if (auto r = datadog::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_DYNATRACE
  if (auto r = dynatrace::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_ELASTIC
  if (auto r = elastic::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_EVENTHUB
  if (auto r = eventhub::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_HONEYCOMB
  if (auto r = honeycomb::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_HUMIO
  if (auto r = humio::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_INFLUXDB
  if (auto r = influxdb::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_KAFKA
  if (auto r = kafka::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_LOGGLY
  if (auto r = loggly::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_LOGZIO
  if (auto r = logzio::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_LOKI
  if (auto r = loki::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_NEWRELIC
  if (auto r = newrelic::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_OPENMETRICS
  if (auto r = openmetrics::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_OTLP
  if (auto r = otlp::Register(types); !r) return r;
#endif
  if (auto r = port::Register(types); !r) return r;
#if FQ_DESTINATION_SCALYR
  if (auto r = scalyr::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_SIGNALFX
  if (auto r = signalfx::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_SPLUNK
  if (auto r = splunk::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_SUMOLOGIC
  if (auto r = sumologic::Register(types); !r) return r;
#endif
#if FQ_DESTINATION_WAVEFRONT
  if (auto r = wavefront::Register(types); !r) return r;
#endif
  return RegisterLeftOut(types);
}

}  // namespace fq::destinations
