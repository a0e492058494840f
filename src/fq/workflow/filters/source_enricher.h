// The enrichment filter's steps over the source enrichment.
#pragma once

#include <memory>

#include "fq/ingest/enrichment/enrichment.h"
#include "fq/workflow/filters/runtime.h"

namespace fq::workflow::filters {

std::shared_ptr<SourceEnricher> NewSourceEnricher(
    std::shared_ptr<ingest::enrichment::Enricher> enricher, Clock& clock);

}  // namespace fq::workflow::filters
