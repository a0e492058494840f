/*
 * Spreads a rule's matching lines over histograms, one for each combination of field values seen,
 * made on first use. Log lines and, in aggregator mode, events from the bus both end in
 * GetOrCreate, which finds the histogram by a key of the ordered values or builds and starts it.
 * Once the limit is near, new combinations share one histogram whose values all read "other". The
 * map and the overflow flag are shared state under one mutex, while recording and merging happen
 * after it is released. One class serves both kinds, and an empty NumericDimension selects the
 * occurrence kind.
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

// The values in field order, each preceded by its length, so that no two different lists
// share a key ("a##b" and "c" stay apart from "a" and "b##c").
std::string KeyOf(const std::vector<std::string>& values) {
  // For example {"a##b", "c"} gives "4:a##b1:c", while {"a", "b##c"} gives "1:a4:b##c". An empty
  // value still leaves its mark as "0:".
  std::string key;
  for (const auto& v : values) {
    key += std::to_string(v.size());
    key += ':';
    key += v;
  }
  return key;
}

// One histogram per combination of a group's field values; the numeric kind records the
// number of the rule's numeric field, the occurrence kind 1 per line.
class MultiDimsStatGenerator final : public Generator {
 public:
  // The base arguments read def and p, so p is copied rather than moved, and def is moved into
  // def_ only after the base is built. numeric_ then reads def_, which must stay declared before
  // it.
  MultiDimsStatGenerator(RuntimePtr rt, Params p, model::MultiDimsCaptureDef def)
      : Generator(std::move(rt), Sprintf("%s-%s", p.pipe_name, Join(def.FieldPaths, "-")),
                  {.suffix = def.NumericDimension.empty() ? "-multi-dims-occurrence-stat-generator"
                                                          : "-multi-dims-numeric-stat-generator",
                   .component = def.NumericDimension.empty() ? "dimension_occurrence_stat_generator"
                                                             : "dimension_numeric_stat_generator",
                   .stop_line = true,
                   .ratio = false},
                  p,
                  def.NumericDimension.empty()
                      ? "Multi dimension occurrence stat generator couldn't subscribe to %s "
                        "events. err: %v, generator name: %s"
                      : "Dimension stat generator couldn't subscribe to %s events. err: %v, "
                        "generator name: %s"),
        def_(std::move(def)),
        numeric_(!def_.NumericDimension.empty()) {
    // The override name is built in steps, and a custom suffix takes precedence over the field
    // names. If the friendly names equal the originals, prefix "m", numeric field "lat" and suffix
    // "x" give "m_lat_x"; with no suffix, Prometheus reporting and fields "a" and "b" give
    // "m_lat_a_b". Without the populate flag the name stays empty and Build does not use it.
    if (def_.PopulateDimensionsAsAttributes) {
      override_name_ = def_.OriginalShortMetricPrefix;
      if (numeric_) {
        override_name_ =
            Sprintf("%s_%s", override_name_, metrics::ToMetricFriendlyName(def_.NumericDimension));
      }
      if (!def_.CustomSuffix.empty()) {
        override_name_ = Sprintf("%s_%s", override_name_, def_.CustomSuffix);
      } else if (params().report_in_prometheus) {
        for (const auto& f : def_.FieldPaths) {
          override_name_ = Sprintf("%s_%s", override_name_, metrics::ToMetricFriendlyName(f));
        }
      }
    }
    errors_ = AddCounter({"error", "count"}, metrics::kNoRate);
    errors_ten_ = AddCounter({"error", "count"}, metrics::kTenMinutes);
  }

  LogProcessResult Process(model::Log& log) override {
    if (!log.Fields) {
      Miss();
      return numeric_ ? frame::StopResult : frame::ContinueResult;
    }
    const auto& fields = *log.Fields;
    double value = 1;
    // The number is checked before the dimensions, so a line without a usable number can neither
    // create a histogram nor use up a place under the limit.
    if (numeric_) {
      auto it = fields.find(def_.NumericDimension);
      if (it == fields.end()) {
        Miss();
        return frame::StopResult;
      }
      auto v = ParseCapture(it->second);
      if (!v) {
        Miss();
        return frame::ContinueResult;
      }
      value = *v;
    }
    std::vector<std::string> values;
    values.reserve(def_.FieldPaths.size());
    // Values are collected in FieldPaths order, which the key, the name and the attributes rely
    // on. One absent field makes the whole line a miss; no partial combination is recorded.
    for (const auto& f : def_.FieldPaths) {
      auto it = fields.find(f);
      if (it == fields.end()) {
        Miss();
        return frame::ContinueResult;
      }
      values.push_back(it->second);
    }
    // The pointer is taken under the lock and used after it, so recording does not hold up lookups
    // by other threads, and the histogram stays alive through the shared ownership.
    std::shared_ptr<hist::Histogram> h;
    {
      std::lock_guard lock(mu_);
      auto got = GetOrCreate(std::move(values));
      if (!got) {
        Failed(got.error());
        Miss();
        return frame::ContinueResult;
      }
      h = std::move(*got);
    }
    h->RecordValue(value);
    Hit();
    return frame::ContinueResult;
  }

  void ProcessEvent(const model::EventData& event) override {
    const auto* req = HistogramRequestOf(event.Payload);
    if (req == nullptr) {
      logger().Error("Event payload is not svc.AddToHistogramRequest: %+v", event.Payload);
      Miss();
      return;
    }
    // The count must match because DimValues and Build index FieldPaths by the position of the
    // value. With two field paths, three values would read past the end, and one value would make
    // a key that no log line can produce.
    if (!req->has_stats_hist_info() ||
        static_cast<size_t>(req->stats_hist_info().dim_val_size()) != def_.FieldPaths.size()) {
      if (numeric_) {
        logger().Error(
            "MultiDimsNumericStat %s received wrong StatsHistInfo: field_paths=%+v, "
            "dim_val=%v",
            Name(), def_.FieldPaths, HistInfoText(*req));
      } else {
        logger().Error("MultiDimsOccurrenceStat %s received wrong StatsHistInfo: %+v", Name(),
                       HistInfoText(*req));
      }
      Miss();
      return;
    }
    const auto& dims = req->stats_hist_info().dim_val();
    std::shared_ptr<hist::Histogram> h;
    {
      std::lock_guard lock(mu_);
      // Events go through the same limit as log lines. Values that all read "other" find the same
      // key as the local overflow histogram.
      auto got = GetOrCreate(std::vector<std::string>(dims.begin(), dims.end()));
      if (!got) {
        Failed(got.error());
        Miss();
        return;
      }
      h = std::move(*got);
    }
    Hit();
    AddBatchFrom(*h, *req);
  }

 protected:
  void AddHealth(ValueMap& m) override {
    // Read from the atomic copy of the count, so a health report does not wait for mu_, which
    // StopHistograms holds while it stops the histograms.
    m.Set("num_histograms", Value::Int32(num_histograms_.load(std::memory_order_relaxed)));
    if (errors_ != nullptr) {
      m.Set(errors_->Label(), Value(errors_->Get()));
      m.Set(errors_ten_->Label(), Value(errors_ten_->Get()));
    }
  }
  // Each histogram starts when its first value comes.
  Result<void> StartHistograms(const Context&) override { return Ok(); }
  Result<void> StopHistograms(const Context& deadline) override {
    std::lock_guard lock(mu_);
    multierr::Error errs;
    // Errors are collected instead of returned at once, so one failed stop does not keep the
    // remaining histograms running.
    for (auto& [_, h] : histograms_) errs.Append(h->Stop(deadline));
    return errs.AsResult();
  }

 private:
  static std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += sep;
      out += parts[i];
    }
    return out;
  }

  void Failed(const fq::Error& err) {
    // The message goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    logger().Error("%s", err.message());
    if (errors_ != nullptr) errors_->Add(1);
    if (errors_ten_ != nullptr) errors_ten_->Add(1);
  }

  // Needs no more values than there are field paths. If a path is listed twice, the later value
  // wins.
  std::map<std::string, std::string> DimValues(const std::vector<std::string>& values) const {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < values.size(); ++i) m[def_.FieldPaths[i]] = values[i];
    return m;
  }

  // Under mu_.
  Result<std::shared_ptr<hist::Histogram>> GetOrCreate(std::vector<std::string> values) {
    std::string key = KeyOf(values);
    // Looked up before the limit is considered, so combinations that already have a histogram keep
    // it after the overflow begins.
    if (auto it = histograms_.find(key); it != histograms_.end()) return it->second;
    const int64_t limit = def_.MaxHistogramsAllowed;
    bool overflow = too_many_;
    // One place is held back for "other". With a limit of 3, two combinations get their own
    // histograms; the third new one finds size 2 >= 2 and goes to "other", which makes three. A
    // limit of 1 sends everything there, and zero or less means no limit.
    if (!overflow && limit > 0 && static_cast<int64_t>(histograms_.size()) >= limit - 1) {
      logger().Warn(numeric_ ? "Reached histogram number limit (%d). Set all dimension values in "
                               "{%v} to %s"
                             : "Reached histogram limit (%d). Set all dimension values in {%v} "
                               "to %s",
                    limit, DimValues(values), kOther);
      // Stays set from here on, so the warning is logged once.
      too_many_ = true;
      overflow = true;
    }
    if (overflow) {
      // Replaced before Build, so that the name, the attributes and the dimension values all say
      // "other", and the key must be made anew to match. The second lookup finds the overflow
      // histogram once it exists.
      for (auto& v : values) v = std::string(kOther);
      key = KeyOf(values);
      if (auto it = histograms_.find(key); it != histograms_.end()) return it->second;
    }
    auto built = Build(values);
    if (!built) {
      return Errorf("failed to create histogram for dimension: %s, err: %v",
                    def_.MultiDimsMetricPrefix, built.error());
    }
    // Started before it is stored, since StartHistograms starts none. When the build or the start
    // fails nothing is stored, and the next line with these values tries again.
    if (auto started = (*built)->Start(run_context()); !started) {
      return Errorf("failed to start histogram for dimension: %s, err: %v",
                    def_.MultiDimsMetricPrefix, started.error());
    }
    histograms_.emplace(std::move(key), *built);
    num_histograms_.fetch_add(1, std::memory_order_relaxed);
    return *built;
  }

  // Field paths and values alternate in the name: prefix "p", fields "host" and "code" and values
  // "a" and "500" give "p_host_a_code_500".
  Result<std::shared_ptr<hist::Histogram>> Build(const std::vector<std::string>& values) {
    const Params& p = params();
    std::vector<std::string> parts;
    for (size_t i = 0; i < values.size(); ++i) {
      parts.push_back(def_.FieldPaths[i]);
      parts.push_back(values[i]);
    }
    std::string name = Sprintf("%s_%s", def_.MultiDimsMetricPrefix, Join(parts, "_"));
    std::map<std::string, std::string> attrs;
    if (def_.PopulateDimensionsAsAttributes) {
      attrs = DimValues(values);
      // The override name is the same for all combinations, so the dimension attributes are what
      // tells them apart.
      attrs[std::string(hist::kMetricNameOverrideKey)] = override_name_;
    }
    return rules_rt().BuildHistogram(
        RuleHistogram(p, std::move(name),
                      LayerDefs(p, numeric_ ? kMultiNumericLayers : kOccurrenceLayers,
                                def_.EnabledStats, def_.AnomalySettings),
                      def_.PopulateDimensionsAsAttributes ? &attrs : nullptr, values));
  }

  // The numeric kind sums its intervals, as the occurrence kinds do.
  static inline const LayerKind kMultiNumericLayers{{"min", "max", "avg", "count"},
                                                    hist::AggregateFn::kSum};

  const model::MultiDimsCaptureDef def_;
  const bool numeric_;
  std::string override_name_;
  metrics::Counter* errors_ = nullptr;
  metrics::Counter* errors_ten_ = nullptr;
  // Guards histograms_ and too_many_. GetOrCreate relies on its caller to hold it.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<hist::Histogram>> histograms_;
  std::atomic<int32_t> num_histograms_{0};
  bool too_many_ = false;
};

}  // namespace

Result<ProcessorPtr> NewMultiDimsOccurrenceStatGenerator(RuntimePtr rt, Params params,
                                                         model::MultiDimsCaptureDef def) {
  // An empty NumericDimension is what selects the occurrence kind, so a definition that names a
  // numeric field still counts lines here.
  def.NumericDimension.clear();
  return frame::Make<MultiDimsStatGenerator>(std::move(rt), std::move(params), std::move(def));
}

Result<ProcessorPtr> NewMultiDimsNumericStatGenerator(RuntimePtr rt, Params params,
                                                      model::MultiDimsCaptureDef def) {
  // NumericDimension must be set by the caller; left empty, it would yield the occurrence kind.
  return frame::Make<MultiDimsStatGenerator>(std::move(rt), std::move(params), std::move(def));
}

}  // namespace fq::workflow::rules::generators
