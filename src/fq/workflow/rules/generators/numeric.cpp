/*
 * Records the number captured in one field of a log line into a single histogram, after an
 * optional arithmetic adjustment. The constructor works out the adjustment and builds the
 * histogram, and a failed build makes Process refuse each line. Otherwise a line passes through
 * field lookup, parsing and adjustment before it is recorded, and a line that drops out on the way
 * counts as a miss and goes on to the next processor.
 */
#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/workflow/rules/generators/generators.h"

namespace fq::workflow::rules::generators {
namespace {

class NumericCaptureStatGenerator final : public SingleHistogramGenerator {
 public:
  // p is copied into the base, not moved, because the body still needs it for the adjustment and
  // the histogram request.
  NumericCaptureStatGenerator(RuntimePtr rt, Params p, model::NumericCaptureDef def)
      : SingleHistogramGenerator(
            std::move(rt), Sprintf("%s-%s", p.pipe_name, def.FieldPath),
            {.suffix = "-numeric-capture-stat-generator",
             .component = "numeric_captures_stat_generator",
             .ratio = false},
            p,
            "Dimension stat generator couldn't subscribe to %s events. err: %v, generator "
            "name: %s"),
        def_(std::move(def)) {
    adjust_ = AdjustmentFor(def_.ValueAdjustmentRule.get(), p.pipe_name, logger());
    Build(RuleHistogram(p, def_.GeneratedMetricPrefix,
                        LayerDefs(p, kNumericLayers, def_.EnabledStats, def_.AnomalySettings),
                        nullptr, {}),
          "Failed to build histogram for numeric capture %s. Numeric capture processor won't "
          "work, err: %v",
          def_.GeneratedMetricPrefix);
  }

  LogProcessResult Process(model::Log& log) override {
    if (HistogramError()) return Refuse();
    if (!log.Fields) {
      Miss();
      return frame::ContinueResult;
    }
    auto it = log.Fields->find(def_.FieldPath);
    if (it == log.Fields->end()) {
      Miss();
      return frame::ContinueResult;
    }
    auto v = ParseCapture(it->second);
    if (!v) {
      Miss();
      return frame::ContinueResult;
    }
    // An empty adjust_ means the capture is recorded unchanged. With operator "*" and operand
    // 1000, a capture of 1.5 is recorded as 1500.
    histogram().RecordValue(adjust_ ? adjust_(*v) : *v);
    Hit();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override { return ""; }

 private:
  const model::NumericCaptureDef def_;
  std::function<double(double)> adjust_;
};

}  // namespace

// An empty function stands for "no adjustment". The returned functions hold the operand by value,
// so they do not depend on the rule staying alive.
std::function<double(double)> AdjustmentFor(const model::ValueAdjustmentRule* rule,
                                            std::string_view owner, runtime::Logger& logger) {
  if (rule == nullptr) return nullptr;
  const fq::Value& operand = rule->Operand;
  std::optional<double> a;
  // The type is tested first, so a text operand is rejected even when its text reads as a number.
  if (operand.IsNumber()) a = utils::TryConvertingToFloat64(operand);
  if (!a) {
    logger.Error(
        "Given operand of value adjustment rule for %s should be either float64 or int, but %T "
        "obtained",
        owner, operand);
    return nullptr;
  }
  // An operator that is empty or longer than one character means no adjustment, and unlike a bad
  // operand it is not logged.
  if (rule->Operator.size() != 1) return nullptr;
  const double x = *a;
  switch (rule->Operator[0]) {
    case '*':
      return [x](double v) { return v * x; };
    case '+':
      return [x](double v) { return v + x; };
    case '-':
      return [x](double v) { return v - x; };
    case '/':
      // A zero divisor gives 0, because an infinity or NaN would spoil the histogram's statistics.
      // Otherwise 10 with operand 4 gives 2.5.
      return [x](double v) { return x == 0 ? 0 : v / x; };
    default:
      return nullptr;
  }
}

Result<ProcessorPtr> NewNumericCaptureStatGenerator(RuntimePtr rt, Params params,
                                                    model::NumericCaptureDef def) {
  return frame::Make<NumericCaptureStatGenerator>(std::move(rt), std::move(params), std::move(def));
}

}  // namespace fq::workflow::rules::generators
