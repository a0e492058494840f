/*
 * Stops log lines that are older than a threshold taken from the source's late-arrival settings.
 * The threshold is chosen once, when the filter is made, and without one every line passes.
 * Process feeds the counters from which the health report derives its ignore ratio.
 */
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters {
namespace {

// Picks the settings by the exact text of the kind. An unknown kind, a source without late-arrival
// handling and an unset option all give no threshold, which turns the filter into a pass-through.
std::optional<Duration> Threshold(std::string_view kind, const model::SourceDef& source) {
  if (!source.LateArrivalHandling) return std::nullopt;
  const auto& h = *source.LateArrivalHandling;
  const std::optional<model::LateArrivalHandlingOptions>* opts = nullptr;
  if (kind == "metric-time-filter") {
    opts = &h.RuleMetrics;
  } else if (kind == "cluster-time-filer") {
    opts = &h.Patterns;
  }
  // Two cases meet here: a null pointer means the kind matched nothing, an empty optional means
  // its settings are absent.
  if (opts == nullptr || !*opts) return std::nullopt;
  return (*opts)->IgnoreAfter;
}

class TimeFilter final : public frame::Processor {
 public:
  TimeFilter(RuntimePtr rt, std::string_view name, std::string_view kind,
             std::optional<Duration> threshold)
      : Processor(std::move(rt), name,
                  {.suffix = "-time-filter", .component = "time_filter", .ratio = false}),
        kind_(kind),
        threshold_(threshold) {
    ignore_1h_ = AddCounter({Name(), "ignore_count_1h"}, metrics::kOneHour);
    ignore_10m_ = AddCounter({Name(), "ignore_count_10m"}, metrics::kTenMinutes);
    pass_1h_ = AddCounter({Name(), "pass_count_1h"}, metrics::kOneHour);
    if (!threshold_ && logger().TraceOn()) {
      logger().Trace("%s will pass all for type: %s", Name(), kind_);
    }
  }

  LogProcessResult Process(model::Log& log) override {
    if (threshold_) {
      const Duration now = clock().Now().time_since_epoch();
      const Duration age = now - Duration(log.Timestamp);
      // Strictly older: with a threshold of one hour, a line aged exactly one hour passes. A
      // timestamp in the future gives a negative age, while a timestamp of 0 gives the whole time
      // since the epoch.
      if (age > *threshold_) {
        if (logger().TraceOn()) {
          logger().Trace(
              "%s: ignore log %s with timestamp: %d, difference: %v, and threshold: %v, filter "
              "type: %s",
              Name(), RawText(log), log.Timestamp, age, *threshold_, kind_);
        }
        Add(ignore_1h_);
        Add(ignore_10m_);
        Miss();
        return frame::StopResult;
      }
    }
    Add(pass_1h_);
    Hit();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override {
    if (!threshold_) {
      return Sprintf("%s started with passAll %t and with filter type %s", Name(), true, kind_);
    }
    return Sprintf("%s started with threshold: %v and with filter type %s", Name(), *threshold_,
                   kind_);
  }

  void AddHealth(ValueMap& m) override {
    if (ignore_10m_) m.Set(ignore_10m_->Label(), Value(ignore_10m_->Get()));
    const double ignored = ignore_1h_ ? ignore_1h_->Get() : 0;
    const double passed = pass_1h_ ? pass_1h_->Get() : 0;
    // With 3 ignored and 9 passed the ratio is 3 / 12 = 0.25. With no lines counted it is set to 0
    // to avoid dividing zero by zero.
    m.Set("ignore_ratio_last_one_hour",
          Value(ignored + passed == 0 ? 0.0 : ignored / (ignored + passed)));
  }

 private:
  static void Add(metrics::Counter* c) {
    if (c) c->Add(1);
  }

  const std::string kind_;
  const std::optional<Duration> threshold_;
  metrics::Counter* ignore_1h_ = nullptr;
  metrics::Counter* ignore_10m_ = nullptr;
  metrics::Counter* pass_1h_ = nullptr;
};

}  // namespace

Result<ProcessorPtr> NewTimeFilter(RuntimePtr rt, std::string_view name, std::string_view kind,
                                   const model::SourceDef& source) {
  return frame::Make<TimeFilter>(std::move(rt), name, kind, Threshold(kind, source));
}

}  // namespace fq::workflow::filters
