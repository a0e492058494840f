// The from-logs step of source enrichment as the network inputs take it: one enricher for the
// run, its state kept per source group.
#pragma once

#include <memory>
#include <mutex>

#include "fq/ingest/enrichment/enrichment.h"
#include "fq/ingest/net/types.h"

namespace fq::ingest::enrichment {

class LogEnrichment final : public net::LogEnricher {
 public:
  explicit LogEnrichment(std::shared_ptr<Enricher> enricher) : enricher_(std::move(enricher)) {}

  bool FromLogEnrichment(const model::Enrichments& def, std::span<const uint8_t> raw,
                         std::string_view group_name) override {
    const std::string_view line(reinterpret_cast<const char*>(raw.data()), raw.size());
    std::lock_guard lock(mu_);
    return enricher_->FromLogEnrichment(&def, states_, line, group_name).drop;
  }

 private:
  std::shared_ptr<Enricher> enricher_;
  std::mutex mu_;  // the states; callers are every listener's forwarding task
  EnricherMap states_;
};

}  // namespace fq::ingest::enrichment
