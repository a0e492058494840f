// The shape every histogram-backed rule generator shares: the parameters the builder passes,
// the two layer definitions, the histogram options in their order, the aggregator-mode
// subscription to "histogram-stats-received" and the single-histogram kinds' event handling.
//
//   class Counting final : public SingleHistogramGenerator { ... };
//   auto g = frame::Make<Counting>(rt, params, ...);  // never fails: a failed histogram build
//                                                     // is kept as the generator's initError
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/metrics/histogram/rule_layers.h"
#include "fq/model/pipeline_def.h"
#include "fq/rpc/aggregator.h"
#include "fq/workflow/frame/frame.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::workflow::rules::generators {

namespace hist = metrics::histogram;
using frame::LogProcessResult;

// The frame's common parameters, in the builder's order.
struct Params {
  std::string pipe_name;
  std::string tag;             // may be empty
  std::string logical_source;  // may be empty
  std::string src_id;          // the source's group name
  bool report_in_prometheus = false;
  std::string stat_agg_key;
  Duration interval{0};
  Duration retention{0};
  std::shared_ptr<hist::StatCollector> sc;
  bool granular_metrics = false;
};

// What a kind puts into its histograms' layers.
struct LayerKind {
  std::vector<std::string> default_layer0;
  hist::AggregateFn rollup = hist::AggregateFn::kSum;
};
inline const LayerKind kOccurrenceLayers{{"count"}, hist::AggregateFn::kSum};
inline const LayerKind kNumericLayers{{"min", "max", "avg", "count"}, hist::AggregateFn::kAvg};

// The histogram that takes the last place once a dimension generator reaches its limit.
inline constexpr std::string_view kOther = "other";

// The two layer definitions of a rule histogram.
std::vector<hist::LayerDef> LayerDefs(const Params& p, const LayerKind& kind,
                                      const std::vector<std::string>& enabled_stats,
                                      const model::AnomalySettings& anomaly);

// The request for one histogram: the options in the frame's order, each under its condition.
// `custom_attrs` (dimension kinds) come first when given; `dim_vals` go with the key.
HistogramRequest RuleHistogram(const Params& p, std::string name, std::vector<hist::LayerDef> defs,
                               const std::map<std::string, std::string>* custom_attrs,
                               std::vector<std::string> dim_vals);

// The histogram request of an event, whether emitted by value or by shared pointer.
const rpc::v1::AddToHistogramRequest* HistogramRequestOf(const model::Payload& payload);

// Merges a processor's request into a histogram's first layer.
void AddBatchFrom(hist::Histogram& h, const rpc::v1::AddToHistogramRequest& req);

// "{Key:%s DimVal:[...]}" of a request's histogram info ("<nil>" when it has none).
std::string HistInfoText(const rpc::v1::AddToHistogramRequest& req);

// A parsed capture, or nothing for text that is no finite number: an infinity or NaN would
// poison the interval's minimum, maximum and average and every anomaly score of the retention.
std::optional<double> ParseCapture(std::string_view text);

// The base of every generator: the aggregator-mode subscription and the histograms' lifecycle.
class Generator : public frame::Processor, public std::enable_shared_from_this<Generator> {
 public:
  Generator(RuntimePtr rt, std::string_view given_name, const frame::Spec& spec, Params params,
            std::string subscribe_error_format);

  // Receives "histogram-stats-received" events in aggregator mode.
  virtual void ProcessEvent(const model::EventData& event) = 0;

 protected:
  Result<void> OnStart(ptypes::LogPipeHead& head) final;
  Result<void> OnStop(const Context& deadline) final;
  // A failed start fails the processor's; a failed stop is the processor's stop error. `ctx` is
  // the pipe's run context.
  virtual Result<void> StartHistograms(const Context& ctx) = 0;
  virtual Result<void> StopHistograms(const Context& deadline) = 0;

  const RuleView& rules_rt() const { return *rules_rt_; }
  const Params& params() const { return params_; }
  // The pipe's run context, kept from Start: a histogram made later starts with it.
  const Context& run_context() const { return run_ctx_; }
  // The one-hour hits and misses, as "num_logs_processed_count" reports them.
  double Processed() const { return Hits() + Misses(); }

 private:
  class Sink;
  void Unsubscribe();
  RuntimePtr rules_rt_;
  const Params params_;
  const std::string subscribe_error_format_;
  const bool aggregator_;
  std::shared_ptr<Sink> sink_;
  Context run_ctx_;
};

// The kinds with one histogram: built once in the constructor; a failure is kept as initError.
class SingleHistogramGenerator : public Generator {
 public:
  SingleHistogramGenerator(RuntimePtr rt, std::string_view given_name, const frame::Spec& spec,
                           Params params, std::string subscribe_error_format);

  void ProcessEvent(const model::EventData& event) override;
  const std::optional<fq::Error>& HistogramError() const { return hist_error_; }

 protected:
  // Builds the histogram; on failure logs `failure_format` (with `what` and the error) and keeps
  // the do-nothing histogram.
  void Build(HistogramRequest request, std::string_view failure_format, std::string_view what);
  // The refusal of a line while the histogram could not be built.
  LogProcessResult Refuse();
  hist::Histogram& histogram() const { return *hist_; }
  void AddHealth(ValueMap& m) override;
  Result<void> StartHistograms(const Context& ctx) override;
  Result<void> StopHistograms(const Context& deadline) override;

 private:
  std::shared_ptr<hist::Histogram> hist_ = std::make_shared<hist::NoOpHistogram>();
  std::optional<fq::Error> hist_error_;
};

}  // namespace fq::workflow::rules::generators
