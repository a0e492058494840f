/*
 * Serves the framers' runtime views from the run's services: one adapter holds the RunServices
 * value and answers each getter through its logger, settings or clock, so a setting is read at the
 * time of the call.
 */
#include "fq/ingest/framing/runtime.h"

#include <utility>

namespace fq::ingest::framing {
namespace {

class RunSeparatorRuntime final : public SeparatorRuntime {
 public:
  explicit RunSeparatorRuntime(model::RunServices run) : run_(std::move(run)) {}

  runtime::Logger& Logger() const override { return *run_.logger; }
  int64_t GetMaxIncompleteLineBufferSize() const override {
    return run_.settings->MaxIncompleteLineBufferSize;
  }
  bool GetRunningConfigTest() const override { return run_.settings->RunningConfigTest; }
  Size GetMultilineByteSize() const override { return run_.settings->MultilineByteSize; }
  int64_t GetMultilineSize() const override { return run_.settings->MultilineSize; }
  Clock& GetClock() const override { return *run_.clock; }

 private:
  // The getters dereference its members without a check, so logger, settings and clock must be
  // set.
  model::RunServices run_;
};

}  // namespace

std::shared_ptr<const SeparatorRuntime> SeparatorRuntimeFrom(model::RunServices run) {
  return std::make_shared<RunSeparatorRuntime>(std::move(run));
}

}  // namespace fq::ingest::framing
