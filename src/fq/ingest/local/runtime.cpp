/*
 * Gives the local inputs their view of the run and turns framed lines into messages. Over answers
 * each call by asking the shared factory view it holds and caches nothing, while IngestLines sends
 * a batch line by line through one reused message.
 */
#include "fq/ingest/local/runtime.h"

#include <cstring>

namespace fq::ingest::local {
namespace {

class Over final : public LocalInputView {
 public:
  explicit Over(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {}
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  int64_t GetMaxIncompleteLineBufferSize() const override {
    return rt_->GetMaxIncompleteLineBufferSize();
  }
  bool GetRunningConfigTest() const override { return rt_->GetRunningConfigTest(); }
  Size GetMultilineByteSize() const override { return rt_->GetMultilineByteSize(); }
  int64_t GetMultilineSize() const override { return rt_->GetMultilineSize(); }
  Clock& GetClock() const override { return rt_->GetClock(); }
  std::string GetTag() const override { return rt_->GetTag(); }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  const runtime::Vars& GetVars() const override { return rt_->GetVars(); }
  std::shared_ptr<enrichment::Enricher> GetLogEnricher() const override {
    return rt_->GetLogEnricher();
  }

 private:
  // Shared ownership keeps the factory's view alive as long as an input holds this wrapper. The
  // getters use it without a check, so it must not be null.
  std::shared_ptr<const ingest::FactoryView> rt_;
};

}  // namespace

std::shared_ptr<const LocalInputView> RuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> runtime) {
  return std::make_shared<Over>(std::move(runtime));
}

void IngestLines(model::Ingester& ingester, const std::string& group,
                 const framing::LinesWithTimeStamps& framed) {
  if (framed.Lines.empty()) return;
  // One message serves every line: an ingester copies what it keeps.
  model::Message m;
  m.ID = group;
  for (size_t i = 0; i < framed.Lines.size(); ++i) {
    const std::string_view line = framed.Lines[i];
    m.Data.resize(line.size());
    // An empty string_view may have a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!line.empty()) std::memcpy(m.Data.data(), line.data(), line.size());
    // A batch may carry fewer times than lines: with 3 lines and 2 times, the third line gets 0
    // and not the time the reused message still holds from the second.
    m.Timestamp = i < framed.TimeStamp.size() ? framed.TimeStamp[i] : 0;
    ingester.Ingest(m);
  }
}

}  // namespace fq::ingest::local
