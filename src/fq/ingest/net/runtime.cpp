/*
 * Adapts the ingest-wide runtime view to the narrower view that network listeners take. Calls are
 * forwarded to the wrapped view as they arrive, except that the log enricher is built once, in the
 * constructor, and handed out from then on.
 */
#include "fq/ingest/runtime.h"

#include "fq/ingest/enrichment/log_enricher.h"
#include "fq/ingest/net/types.h"

namespace fq::ingest::net {
namespace {

class FactoryView final : public ListenerView {
 public:
  explicit FactoryView(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {
    // Without an attribute provider enricher_ stays null, and so does what GetLogEnricher returns.
    // The logger and the clock go in by address, so both must outlive the enricher.
    if (auto attributes = rt_->GetAttributeProvider()) {
      enricher_ =
          std::make_shared<enrichment::LogEnrichment>(std::make_shared<enrichment::Enricher>(
              enrichment::EnricherRuntime{.logger = &rt_->Logger(),
                                          .clock = &rt_->GetClock(),
                                          .attributes = attributes,
                                          .cloud = {}}));
    }
  }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  int64_t GetMaxIncompleteLineBufferSize() const override {
    return rt_->GetMaxIncompleteLineBufferSize();
  }
  bool GetRunningConfigTest() const override { return rt_->GetRunningConfigTest(); }
  Size GetMultilineByteSize() const override { return rt_->GetMultilineByteSize(); }
  int64_t GetMultilineSize() const override { return rt_->GetMultilineSize(); }
  Clock& GetClock() const override { return rt_->GetClock(); }
  std::string GetConfigID() const override { return rt_->GetConfigID(); }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  const runtime::Vars& GetVars() const override { return rt_->GetVars(); }
  std::shared_ptr<LogEnricher> GetLogEnricher() const override { return enricher_; }

 private:
  // Shared, so the wrapped view lives at least as long as this one: several getters pass on
  // references obtained from it.
  std::shared_ptr<const ingest::FactoryView> rt_;
  std::shared_ptr<LogEnricher> enricher_;
};

}  // namespace

std::shared_ptr<const ListenerView> RuntimeFrom(std::shared_ptr<const ingest::FactoryView> runtime) {
  return std::make_shared<FactoryView>(std::move(runtime));
}

}  // namespace fq::ingest::net
