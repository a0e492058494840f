/*
 * Matches each line against two optional patterns and records a 1 under the prefix of each pattern
 * that matches. The constructor sets up one histogram child per prefix, Start and Stop pass
 * through to the multi-histogram that holds them, and Process feeds it. Everything that touches
 * the histogram checks for null first, because a failed build leaves the processor in place
 * without one.
 */
#include "fq/base/format.h"
#include "fq/metrics/histogram/multi_histogram.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

namespace hist = metrics::histogram;

// Counts the lines of each interval that match the success and the failure pattern, each in
// a child of one multi-histogram; the ratio is computed downstream from the two counts.
class RatioProcessor final : public ptypes::LogProcessor {
 public:
  RatioProcessor(RuntimePtr rt, std::string_view pipe_name, RatioProcessorConfig c)
      : rt_(std::move(rt)), name_(Sprintf("%s-ratio-processor", pipe_name)), c_(std::move(c)) {
    std::vector<hist::ChildDef> children;
    // The prefix is also the key under which Record addresses the child later, so both places must
    // use the same strings.
    for (const auto& prefix : {c_.success_prefix, c_.failure_prefix}) {
      hist::ChildDef child;
      child.stat_prefix = prefix;
      hist::LayerDef l0;
      // The raw layer outlives the interval by two seconds: an interval of 60 seconds gives a
      // retention of 62. The second layer sums the counts per interval.
      l0.Retention = c_.interval + std::chrono::seconds(2);
      l0.EnabledStats = {metrics::kCount};
      hist::LayerDef l1;
      l1.Resolution = c_.interval;
      l1.Retention = c_.retention;
      l1.RollupFn = hist::AggregateFn::kSum;
      l1.EnabledStats = {metrics::kAnomaly1, metrics::kAnomaly2};
      child.defs = {l0, l1};
      // Attached only when both are set. One without the other is left out.
      if (!c_.tag.empty() && !c_.logical_source.empty()) {
        child.options.push_back(hist::WithTagAndLogicalSource(c_.tag, c_.logical_source));
      }
      children.push_back(std::move(child));
    }
    auto m = hist::NewMultiHistogram(rt_->HistogramRuntime(), Sprintf("%s-multi-histogram", name_),
                                     std::move(children), c_.collector);
    // A build error is logged and not returned, so the factory still yields a processor and Start
    // succeeds.
    if (m) {
      hist_ = std::move(*m);
    } else {
      // Without it the lines are still matched and their values dropped.
      rt_->Logger().Error("Unable to build multi histogram for ratio processor: %s, err: %v", name_,
                          m.error());
    }
  }
  // Also runs after a regular Stop, so the multi-histogram has to accept being stopped twice. The
  // result is discarded since a destructor cannot return it.
  ~RatioProcessor() override {
    if (hist_) (void)hist_->Stop(Background());
  }

  std::string Name() const override { return name_; }
  fq::Health Health() override { return {}; }

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw(reinterpret_cast<const char*>(log.RawData.data()),
                               log.RawData.size());
    // The two checks are independent, and a missing pattern matches nothing. Of 10 lines, 8 may
    // match success and 3 failure if one matches both, so the counts need not add up to the number
    // of lines.
    if (c_.success_pattern && c_.success_pattern->Match(raw)) Record(c_.success_prefix);
    if (c_.failure_pattern && c_.failure_pattern->Match(raw)) Record(c_.failure_prefix);
    return frame::ContinueResult;
  }

  Result<void> Start(ptypes::LogPipeHead& head) override {
    rt_->Logger().Debug("%s started for success prefix: %s, failure prefix: %s", name_,
                        c_.success_prefix, c_.failure_prefix);
    // The histogram gets the context of the run, not one limited to this call.
    if (hist_) return hist_->Start(head.RunContext());
    return Ok();
  }

  Result<void> Stop(const Context& deadline) override {
    if (hist_) return hist_->Stop(deadline);
    return Ok();
  }

 private:
  void Record(const std::string& prefix) {
    if (hist_) hist_->RecordValue(prefix, 1);
  }

  const RuntimePtr rt_;
  const std::string name_;
  const RatioProcessorConfig c_;
  // Null if the build failed, and not reassigned after construction.
  std::unique_ptr<hist::MultiHistogram> hist_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewRatioProcessor(RuntimePtr rt,
                                                                std::string_view pipe_name,
                                                                RatioProcessorConfig config) {
  return std::shared_ptr<ptypes::LogProcessor>(
      std::make_shared<RatioProcessor>(std::move(rt), pipe_name, std::move(config)));
}

}  // namespace fq::workflow::rules
