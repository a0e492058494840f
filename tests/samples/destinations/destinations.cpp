/*
 * Gathers the destinations' samples into one registry by calling the registration function of the
 * port destinations and then of the destinations switched on in this build. The calls run one
 * after another on the same registry, and the first error ends the run and goes back to the
 * caller. What was registered before that error stays as it is, since nothing here takes it back.
 */
#include "fq/destinations/built.h"  // FQ_DESTINATION_<FOLDER>, generated
#include "samples/samples.h"

namespace fq::destinations {

namespace appdynamics {
// These functions share one name and signature and differ only in namespace, so the calls below
// must be qualified. They are declared whether or not the destination is built: a declaration that
// is not called needs no definition at link time. A new destination needs a declaration here and a
// guarded call below; with the declaration alone it links but its samples are missing.
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace appinsights {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace cloudmonitoring {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace cloudwatch {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace cribl {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace datadog {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace dynatrace {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace elastic {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace eventhub {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace honeycomb {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace humio {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace influxdb {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace kafka {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace loggly {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace logzio {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace loki {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace newrelic {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace openmetrics {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace otlp {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace port {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace scalyr {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace signalfx {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace splunk {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace sumologic {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace wavefront {
Result<void> RegisterSamples(ComponentRegistry& registry);
}

// Port comes first and has no guard, so its samples are registered in every build. The order of
// the calls decides which error is reported when more than one registration would fail.
Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = port::RegisterSamples(registry); !r) return r;
#if FQ_DESTINATION_CLOUDWATCH
  // The guard must match the macro of the generated header exactly. The preprocessor reads an
  // unknown name in #if as 0, so a misspelt macro drops the destination without an error. Example:
  // with FQ_DESTINATION_CLOUDWATCH at 0 this call is not compiled, and the cloudwatch source need
  // not be linked.
  if (auto r = cloudwatch::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_CRIBL
  if (auto r = cribl::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_ELASTIC
  if (auto r = elastic::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_EVENTHUB
  if (auto r = eventhub::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_HUMIO
  if (auto r = humio::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_KAFKA
  if (auto r = kafka::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_LOGGLY
  if (auto r = loggly::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_LOGZIO
  if (auto r = logzio::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_LOKI
  if (auto r = loki::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_APPINSIGHTS
  if (auto r = appinsights::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_CLOUDMONITORING
  if (auto r = cloudmonitoring::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_DATADOG
  if (auto r = datadog::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_DYNATRACE
  if (auto r = dynatrace::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_INFLUXDB
  if (auto r = influxdb::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_NEWRELIC
  if (auto r = newrelic::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_HONEYCOMB
  if (auto r = honeycomb::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_APPDYNAMICS
  if (auto r = appdynamics::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_OPENMETRICS
  if (auto r = openmetrics::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_OTLP
  if (auto r = otlp::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_SIGNALFX
  if (auto r = signalfx::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_WAVEFRONT
  if (auto r = wavefront::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_SCALYR
  if (auto r = scalyr::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_SPLUNK
  if (auto r = splunk::RegisterSamples(registry); !r) return r;
#endif
#if FQ_DESTINATION_SUMOLOGIC
  if (auto r = sumologic::RegisterSamples(registry); !r) return r;
#endif
  // Reached only when no registration above returned an error.
  return Ok();
}

}  // namespace fq::destinations
