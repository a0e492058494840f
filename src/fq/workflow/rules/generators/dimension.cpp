/*
 * Splits a metric by the values of one log field, with a histogram for each value. Process takes
 * values from log lines and ProcessEvent from histogram requests. Both go through GetOrCreate,
 * which builds and starts a histogram at a value's first sight and sends new values beyond the
 * limit to a shared kOther histogram. A line records 1, or in the numeric kind the number parsed
 * from a second field. mu_ guards the map and the limit flag, and recording happens after it is
 * released.
 */
#include <atomic>
#include <mutex>

#include "aggregator.pb.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/metrics/names.h"
#include "fq/workflow/rules/generators/generators.h"

namespace fq::workflow::rules::generators {
namespace {

// One histogram per dimension value, the numeric kind recording the number in a second field.
class DimensionStatGenerator final : public Generator {
 public:
  // Whether numeric is set fixes the kind for good: it decides the name, the component, the log
  // texts, the layers and whether the error counters exist.
  DimensionStatGenerator(RuntimePtr rt, Params p, model::DimensionCaptureDef def,
                         std::optional<std::string> numeric)
      : Generator(std::move(rt),
                  numeric ? Sprintf("%s-%s-%s", p.pipe_name, def.FieldPath, *numeric)
                          : Sprintf("%s-%s", p.pipe_name, def.FieldPath),
                  {.suffix = "-dimension-capture-stat-generator",
                   .component = numeric ? "dimension_numeric_stat_generator"
                                        : "dimension_occurrence_stat_generator",
                   .stop_line = true,
                   .ratio = false},
                  p,
                  numeric ? "Dimension stat generator couldn't subscribe to %s events. err: %v, "
                            "generator name: %s"
                          : "Dimension occurrence stat generator couldn't subscribe to %s "
                            "events. err: %v, generator name: %s"),
        def_(std::move(def)),
        numeric_(std::move(numeric)) {
    // The name grows from left to right. Prefix "http", numeric field "size" and dimension field
    // "host" give "http_size", and with report_in_prometheus "http_size_host", provided
    // ToMetricFriendlyName leaves these words as they are.
    if (def_.PopulateDimensionsAsAttributes) {
      override_name_ = def_.OriginalShortMetricPrefix;
      if (numeric_) {
        override_name_ = Sprintf("%s_%s", override_name_, metrics::ToMetricFriendlyName(*numeric_));
      }
      if (params().report_in_prometheus) {
        override_name_ =
            Sprintf("%s_%s", override_name_, metrics::ToMetricFriendlyName(def_.FieldPath));
      }
    }
    // Build failures and values left without a histogram are counted, so more than five of
    // them in ten minutes turn the occurrence kind's health record "nok".
    if (!numeric_) {
      errors_ = AddCounter({"error", "count"}, metrics::kNoRate);
      errors_ten_ = AddCounter({"error", "count"}, metrics::kTenMinutes);
    }
  }

  LogProcessResult Process(model::Log& log) override {
    // A line without the field is neither a hit nor a miss here; it just goes on.
    if (!log.Fields) return frame::ContinueResult;
    auto it = log.Fields->find(def_.FieldPath);
    if (it == log.Fields->end()) return frame::ContinueResult;
    // The shared pointer is copied out under mu_ so that recording needs no lock on the map.
    std::shared_ptr<hist::Histogram> h;
    {
      std::lock_guard lock(mu_);
      auto got = GetOrCreate(it->second);
      // A failure costs this line's value only: it is logged and counted, and the line still goes
      // on.
      if (!got) {
        Failed(got.error());
        return frame::ContinueResult;
      }
      h = std::move(*got);
    }
    if (!numeric_) {
      h->RecordValue(1);
      return frame::ContinueResult;
    }
    // The dimension's histogram exists by now, so a line whose number is missing or doesn't parse
    // records nothing but may still have used up a place under the limit.
    if (auto n = log.Fields->find(*numeric_); n != log.Fields->end()) {
      if (auto v = ParseCapture(n->second)) h->RecordValue(*v);
    }
    return frame::ContinueResult;
  }

  void ProcessEvent(const model::EventData& event) override {
    const auto* req = HistogramRequestOf(event.Payload);
    if (req == nullptr) {
      logger().Error("Event payload is not svc.AddToHistogramRequest: %+v", event.Payload);
      Miss();
      return;
    }
    // The generator splits by one field, so a request with no dimension value, or with several,
    // can't be matched to a histogram and is refused.
    if (!req->has_stats_hist_info() || req->stats_hist_info().dim_val_size() != 1) {
      if (numeric_) {
        logger().Error("DimNumericStat %s received wrong StatsHistInfo: %+v", Name(),
                       HistInfoText(*req));
      } else {
        logger().Error("DimOccurrenceStat %s received wrong StatHistInfo: %+v", Name(),
                       HistInfoText(*req));
      }
      Miss();
      return;
    }
    const std::string& v = req->stats_hist_info().dim_val(0);
    std::shared_ptr<hist::Histogram> h;
    {
      std::lock_guard lock(mu_);
      if (logger().TraceOn()) {
        if (numeric_) {
          logger().Trace(
              "%s with dimDef.GeneratedMetricPrefix: %s and numericFieldPath: %s extracted "
              "dimVal: %s from event %+v",
              Name(), def_.GeneratedMetricPrefix, *numeric_, v, event.Payload);
        } else {
          logger().Trace(
              "%s with dimDef.GeneratedMetricPrefix: %s extracted dimVal: %s from event %+v",
              Name(), def_.GeneratedMetricPrefix, v, event.Payload);
        }
      }
      auto got = GetOrCreate(v);
      if (!got) {
        Miss();
        Failed(got.error());
        return;
      }
      h = std::move(*got);
    }
    Hit();
    // Runs outside mu_, so a large batch doesn't hold up lines that look up their histograms.
    AddBatchFrom(*h, *req);
  }

  fq::Health Health() override {
    auto h = Generator::Health();
    if (!numeric_ && errors_ten_ != nullptr && errors_ten_->Get() > 5) {
      h.Status = std::string(kHealthNOK);
    }
    return h;
  }

 protected:
  void AddHealth(ValueMap& m) override {
    m.Set("num_histograms", Value::Int32(num_histograms_.load(std::memory_order_relaxed)));
    if (!numeric_ && errors_ != nullptr) {
      m.Set(errors_->Label(), Value(errors_->Get()));
      m.Set(errors_ten_->Label(), Value(errors_ten_->Get()));
    }
  }
  // Each histogram starts when its first value comes.
  Result<void> StartHistograms(const Context&) override { return Ok(); }
  Result<void> StopHistograms(const Context& deadline) override {
    // mu_ is held until the last histogram has stopped, so none can be added during the walk.
    // Errors are gathered, so that one failed stop doesn't leave the rest running.
    std::lock_guard lock(mu_);
    multierr::Error errs;
    for (auto& [_, h] : histograms_) errs.Append(h->Stop(deadline));
    return errs.AsResult();
  }

 private:
  // In the numeric kind both counters are null, and the failure is only logged.
  void Failed(const fq::Error& err) {
    logger().Error("%s", err.message());
    if (errors_ != nullptr) errors_->Add(1);
    if (errors_ten_ != nullptr) errors_ten_->Add(1);
  }

  // Under mu_.
  Result<std::shared_ptr<hist::Histogram>> GetOrCreate(std::string v) {
    // Looked up before the limit is considered: a value that already has its own histogram keeps
    // it after the limit is reached, and only new values are folded together.
    if (auto it = histograms_.find(v); it != histograms_.end()) return it->second;
    const int64_t limit = def_.MaxHistogramsAllowed;
    if (too_many_) {
      v = std::string(kOther);
    } else if (limit > 0 && static_cast<int64_t>(histograms_.size()) >= limit - 1) {
      logger().Warn("Reached histogram limit (%d). Replace dimension value %s with %s", limit, v,
                    kOther);
      // Set once, so the warning isn't repeated for each further value.
      too_many_ = true;
      v = std::string(kOther);
    }
    // A second lookup, because v may just have become kOther, whose histogram usually exists
    // already.
    if (auto it = histograms_.find(v); it != histograms_.end()) return it->second;
    auto built = Build(v);
    if (!built) {
      return Errorf("failed to create histogram for dimension: %s, err: %v",
                    def_.GeneratedMetricPrefix, built.error());
    }
    if (auto started = (*built)->Start(run_context()); !started) {
      return Errorf("failed to start histogram for dimension: %s, err: %v",
                    def_.GeneratedMetricPrefix, started.error());
    }
    // Only a started histogram enters the map. After a failed build or start nothing is kept, so
    // the next line with that value tries again.
    histograms_.emplace(v, *built);
    num_histograms_.fetch_add(1, std::memory_order_relaxed);
    return *built;
  }

  Result<std::shared_ptr<hist::Histogram>> Build(const std::string& v) {
    const Params& p = params();
    // Prefix "http", value "get" and numeric field "size" give "http_get_size" if the friendly
    // names equal the originals.
    std::string name =
        Sprintf("%s_%s", def_.GeneratedMetricPrefix, metrics::ToMetricFriendlyName(v));
    if (numeric_) name = Sprintf("%s_%s", name, metrics::ToMetricFriendlyName(*numeric_));
    std::map<std::string, std::string> attrs;
    // override_name_ holds no dimension value, so the histograms of this generator all carry the
    // same override name and differ in the attribute, which maps the field to its value.
    if (def_.PopulateDimensionsAsAttributes) {
      attrs = {{def_.FieldPath, v}, {std::string(hist::kMetricNameOverrideKey), override_name_}};
    }
    return rules_rt().BuildHistogram(
        RuleHistogram(p, std::move(name),
                      LayerDefs(p, numeric_ ? kNumericLayers : kOccurrenceLayers, def_.EnabledStats,
                                def_.AnomalySettings),
                      def_.PopulateDimensionsAsAttributes ? &attrs : nullptr, {v}));
  }

  const model::DimensionCaptureDef def_;
  const std::optional<std::string> numeric_;
  std::string override_name_;
  // Owned by the base class, which hands out the pointers; both stay null in the numeric kind.
  metrics::Counter* errors_ = nullptr;
  metrics::Counter* errors_ten_ = nullptr;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<hist::Histogram>> histograms_;
  // Follows the size of histograms_, from which nothing is erased, so that AddHealth can report it
  // without taking mu_.
  std::atomic<int32_t> num_histograms_{0};
  // Never cleared: once the limit is reached, new values go to kOther for the rest of this
  // object's life.
  bool too_many_ = false;
};

}  // namespace

Result<ProcessorPtr> NewDimensionOccurrenceStatGenerator(RuntimePtr rt, Params params,
                                                         model::DimensionCaptureDef def) {
  // No numeric field selects the kind that records 1 per line.
  return frame::Make<DimensionStatGenerator>(std::move(rt), std::move(params), std::move(def),
                                             std::nullopt);
}

Result<ProcessorPtr> NewDimensionNumericStatGenerator(RuntimePtr rt, Params params,
                                                      model::DimensionCaptureDef def,
                                                      std::string numeric_field_path) {
  // Passing a string, even an empty one, sets the optional and so selects the numeric kind.
  return frame::Make<DimensionStatGenerator>(std::move(rt), std::move(params), std::move(def),
                                             std::move(numeric_field_path));
}

}  // namespace fq::workflow::rules::generators
