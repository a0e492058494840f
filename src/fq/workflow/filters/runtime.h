// What the workflow filters take from the run: the frame's logger, clock, tag and host, and the
// services some filters call (the event manager and attribute provider of the attribute filter).
//
// The filter rows of the built-in tables read the process's filter runtime at build time;
// the process holder installs its adapter at the start of a run (holders/workflow_views.cpp),
// tests build filters on their own runtime.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fq/model/contracts.h"
#include "fq/model/enrichment.h"
#include "fq/model/event.h"
#include "fq/model/source_def.h"
#include "fq/workflow/frame/frame.h"

namespace fq::workflow::filters {

// A source's from-logs enrichment state: whether it succeeded and when its first line came.
struct SourceBasedEnrichment {
  bool AllEnriched = false;
  WallTime FirstTryTimestamp{};
};

// The enrichment steps the enrichment filter applies to a source.
class SourceEnricher {
 public:
  virtual ~SourceEnricher() = default;
  struct FilterAnswer {
    bool drop = false;
    std::optional<fq::Error> error;
  };
  // The source's from-path and dynamic fields, registered with the attribute provider.
  virtual FilterAnswer AsFilter(std::string_view source_id, const model::Enrichments& def,
                                const model::SourceDef& source) = 0;
  struct FromLogsAnswer {
    bool finished = true;
    bool drop = false;
  };
  // One line's step of the from-logs enrichment; the states are the caller's, by source.
  virtual FromLogsAnswer FromLogEnrichment(const model::Enrichments& def,
                                           std::map<std::string, SourceBasedEnrichment>& states,
                                           std::span<const uint8_t> raw,
                                           std::string_view source_id) = 0;
};

class FilterView : public frame::LogProcessorView {
 public:
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
  // The run's enrichment steps; none where the run has none (the enrichment filter then finds
  // nothing to enrich).
  virtual std::shared_ptr<SourceEnricher> GetSourceEnricher() const { return nullptr; }
};

// A runtime over fixed services; what tests, samples and a run without a holder use.
struct StaticRuntimeConfig {
  std::shared_ptr<runtime::Logger> logger{};  // the process's default logger when absent
  Clock* clock = nullptr;                     // the system clock when absent; not owned
  std::string tag{};
  std::string host{};  // the machine's host name when empty
  std::shared_ptr<model::EventManager> events{};
  std::shared_ptr<model::AttributeProvider> attributes{};
  std::shared_ptr<SourceEnricher> enricher{};
};
std::shared_ptr<const FilterView> NewStaticRuntime(StaticRuntimeConfig conf);

}  // namespace fq::workflow::filters
