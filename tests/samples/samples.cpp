#include "samples/samples.h"

namespace fq::test {

Result<void> RegisterAllSamples(ComponentRegistry& registry) {
  // In module order.
  using RegisterFunc = Result<void> (*)(ComponentRegistry&);
  static constexpr RegisterFunc kModules[] = {
      base::RegisterSamples,    model::RegisterSamples,    net::RegisterSamples,
      metrics::RegisterSamples, stores::RegisterSamples,   stats::RegisterSamples,
      ingest::RegisterSamples,  output::RegisterSamples,   destinations::RegisterSamples,
      archive::RegisterSamples, backend::RegisterSamples,  compaction::RegisterSamples,
      graph::RegisterSamples,   workflow::RegisterSamples, agent::RegisterSamples,
  };
  for (RegisterFunc register_module : kModules) {
    if (auto r = register_module(registry); !r) return r;
  }
  return Ok();
}

}  // namespace fq::test
