/*
 * Calls the registration function of each listed module on one shared registry, in a fixed order,
 * and stops at the first error.
 */
#include "fq/agent/components.h"

#include "fq/agent/register.h"
#include "fq/archive/register.h"
#include "fq/backend/register.h"
#include "fq/base/register.h"
#include "fq/compaction/register.h"
#include "fq/destinations/register.h"
#include "fq/graph/register.h"
#include "fq/ingest/register.h"
#include "fq/metrics/register.h"
#include "fq/model/register.h"
#include "fq/net/register.h"
#include "fq/output/register.h"
#include "fq/stats/register.h"
#include "fq/stores/register.h"
#include "fq/workflow/register.h"

namespace fq::agent {

Result<void> RegisterAllComponents(ComponentRegistry& registry) {
  // In module order.
  using RegisterFunc = Result<void> (*)(ComponentRegistry&);
  // The functions share one name and signature and differ only by namespace. A module left out of
  // this list compiles and links, but its component types do not reach the registry.
  static constexpr RegisterFunc kModules[] = {
      base::RegisterComponents,    model::RegisterComponents,  net::RegisterComponents,
      metrics::RegisterComponents, stores::RegisterComponents, stats::RegisterComponents,
      ingest::RegisterComponents, output::RegisterComponents, destinations::RegisterComponents,
      archive::RegisterComponents, backend::RegisterComponents, compaction::RegisterComponents,
      graph::RegisterComponents,
      workflow::RegisterComponents, agent::RegisterComponents,
  };
  for (RegisterFunc register_module : kModules) {
    // The error is returned as it came. Types from the modules before it stay registered, so the
    // registry is then only partly filled.
    if (auto r = register_module(registry); !r) return r;
  }
  return Ok();
}

}  // namespace fq::agent
