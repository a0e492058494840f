// What the Docker, command and demo inputs read of the run: the framers' view, the agent tag of
// their counters, the health manager and the environment settings table.
#pragma once

#include <memory>

#include "fq/ingest/framing/runtime.h"
#include "fq/ingest/framing/separator.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/runtime/env.h"

namespace fq::ingest::local {

class LocalInputView : public framing::SeparatorRuntime, public metrics::GaugeRuntime {
 public:
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual const runtime::Vars& GetVars() const = 0;
  // Absent: lines are not enriched from their content.
  virtual std::shared_ptr<enrichment::Enricher> GetLogEnricher() const { return nullptr; }
};

// The view over the input factory's.
std::shared_ptr<const LocalInputView> RuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> runtime);

// Hands each framed line to `ingester` as a message of `group` with the line's time.
void IngestLines(model::Ingester& ingester, const std::string& group,
                 const framing::LinesWithTimeStamps& framed);

}  // namespace fq::ingest::local
