/*
 * Adapts the ingest enricher to the filter's interface, translating its answers and the per-source
 * state. The caller owns the state map, so progress on a source lasts across calls as long as the
 * map does.
 */
#include "fq/workflow/filters/source_enricher.h"

namespace fq::workflow::filters {
namespace {

class Steps final : public SourceEnricher {
 public:
  Steps(std::shared_ptr<ingest::enrichment::Enricher> enricher, Clock& clock)
      : enricher_(std::move(enricher)), clock_(clock) {}

  FilterAnswer AsFilter(std::string_view source_id, const model::Enrichments& def,
                        const model::SourceDef& source) override {
    auto out = enricher_->AsFilter(source_id, def, source);
    return {out.drop, out.error};
  }

  FromLogsAnswer FromLogEnrichment(const model::Enrichments& def,
                                   std::map<std::string, SourceBasedEnrichment>& states,
                                   std::span<const uint8_t> raw,
                                   std::string_view source_id) override {
    // Without log-based rules the source counts as finished and the line is kept; no state entry
    // is made.
    if (!def.FromLogs) return {true, false};
    auto it = states.find(std::string(source_id));
    if (it == states.end()) {
      // The first line seen for a source fixes its first-try time; later lines find this entry and
      // keep that time.
      it = states.emplace(std::string(source_id), SourceBasedEnrichment{false, clock_.Now()}).first;
    }
    ingest::enrichment::SourceBasedEnrichment state(it->second.FirstTryTimestamp,
                                                    it->second.AllEnriched);
    const std::string_view line(reinterpret_cast<const char*>(raw.data()), raw.size());
    auto out = enricher_->ExtractAndEnrichAttributesIfNever(state, line, *def.FromLogs,
                                                            def.FailureBehavior, source_id);
    // The enricher worked on a local state object, so its flag must be copied back or the next
    // line would start as unenriched.
    it->second.AllEnriched = state.AllEnriched();
    return {out.finished, out.drop};
  }

 private:
  std::shared_ptr<ingest::enrichment::Enricher> enricher_;
  // Held by reference, so the clock must outlive this object.
  Clock& clock_;
};

}  // namespace

std::shared_ptr<SourceEnricher> NewSourceEnricher(
    std::shared_ptr<ingest::enrichment::Enricher> enricher, Clock& clock) {
  return std::make_shared<Steps>(std::move(enricher), clock);
}

}  // namespace fq::workflow::filters
