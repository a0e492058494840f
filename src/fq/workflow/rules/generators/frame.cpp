/*
 * Connects histogram-backed rule generators to the histogram builder and the event bus. A derived
 * generator turns its parameters and enabled stats into layer definitions, wraps them in a request
 * and hands that to the runtime. In aggregator mode, starting also subscribes a small sink, which
 * passes bus events to ProcessEvent, where the payload is unwrapped and merged into a histogram.
 * The single-histogram base covers a failed build too: it keeps the error beside a do-nothing
 * histogram, and later lines and events are turned away as misses.
 */
#include "fq/workflow/rules/generators/frame.h"

#include <cmath>

#include "aggregator.pb.h"
#include "fq/base/format.h"
#include "fq/base/utils.h"

namespace fq::workflow::rules::generators {

std::vector<hist::LayerDef> LayerDefs(const Params& p, const LayerKind& kind,
                                      const std::vector<std::string>& enabled_stats,
                                      const model::AnomalySettings& a) {
  auto split = hist::SplitRuleStats(enabled_stats, kind.default_layer0, {"anomaly1"});
  return hist::RuleLayerDefs({.layer0 = std::move(split.layer0),
                              .layer1 = std::move(split.layer1),
                              .interval = p.interval,
                              .retention = p.retention,
                              .rollup = kind.rollup,
                              .skip_empty_intervals = a.SkipEmptyIntervals,
                              .only_report_non_zero = a.OnlyReportNonZero,
                              .anomaly_tolerance = a.AnomalyTolerance,
                              .confidence_period = a.AnomalyConfidencePeriod,
                              .anomaly_coefficient = a.AnomalyCoefficient});
}

HistogramRequest RuleHistogram(const Params& p, std::string name, std::vector<hist::LayerDef> defs,
                               const std::map<std::string, std::string>* custom_attrs,
                               std::vector<std::string> dim_vals) {
  HistogramRequest r;
  r.name = std::move(name);
  r.defs = std::move(defs);
  r.collector = p.sc;
  // Appends to both lists together, so option_names[i] stays the name of options[i]. Adding to
  // either list directly would break that pairing.
  auto add = [&r](std::string_view what, hist::Option option) {
    r.option_names.emplace_back(what);
    r.options.push_back(std::move(option));
  };
  if (custom_attrs != nullptr) add("custom_attrs", hist::WithCustomAttrs(*custom_attrs));
  // Both values are needed: a tag without a logical source, or the reverse, adds no option.
  if (!p.tag.empty() && !p.logical_source.empty()) {
    add("tag_and_logical_source", hist::WithTagAndLogicalSource(p.tag, p.logical_source));
  }
  if (p.report_in_prometheus) add("reporting_in_prometheus", hist::WithReportingInPrometheus());
  add("src_id", hist::WithSrcID(p.src_id));
  add("stat_agg_meta", hist::WithStatAggMeta(p.stat_agg_key, std::move(dim_vals)));
  if (p.granular_metrics) add("remote_aggregator_disabled", hist::WithRemoteAggregatorDisabled());
  return r;
}

// The result is borrowed from the payload, so use it only while the event lives. A shared pointer
// that holds null gives null as well, and callers treat that like a payload of another type.
const rpc::v1::AddToHistogramRequest* HistogramRequestOf(const model::Payload& payload) {
  using Req = rpc::v1::AddToHistogramRequest;
  if (const auto* r = payload.As<Req>()) return r;
  if (const auto* p = payload.As<std::shared_ptr<const Req>>()) return p->get();
  if (const auto* p = payload.As<std::shared_ptr<Req>>()) return p->get();
  return nullptr;
}

void AddBatchFrom(hist::Histogram& h, const rpc::v1::AddToHistogramRequest& req) {
  std::map<std::string, float> stats(req.lowerstats().begin(), req.lowerstats().end());
  std::shared_ptr<const DDSketch> sketch;
  // Without a percentile sketch the pointer stays null, and the batch carries the stats alone.
  if (req.has_percentile_sketch()) sketch = std::make_shared<DDSketch>(req.percentile_sketch());
  h.AddBatch(stats, std::move(sketch));
}

std::string HistInfoText(const rpc::v1::AddToHistogramRequest& req) {
  if (!req.has_stats_hist_info()) return "<nil>";
  const auto& info = req.stats_hist_info();
  std::vector<std::string> vals(info.dim_val().begin(), info.dim_val().end());
  return Sprintf("{Key:%s DimVal:%v}", info.key(), vals);
}

std::optional<double> ParseCapture(std::string_view text) {
  auto v = utils::ParseFloatText(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// What the bus holds: the bus keeps a weak reference, the generator owns the sink, and the sink
// reaches the generator only while it lives.
class Generator::Sink final : public model::Subscriber {
 public:
  Sink(std::string name, std::weak_ptr<Generator> owner)
      : name_(std::move(name)), owner_(std::move(owner)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override {
    // The locked pointer keeps the generator alive for the length of the call. An event that comes
    // after the generator is gone is dropped.
    if (auto g = owner_.lock()) g->ProcessEvent(event);
  }

 private:
  const std::string name_;
  const std::weak_ptr<Generator> owner_;
};

// The runtime pointer is copied into the base and then moved into rules_rt_, so the mode must be
// read through rules_rt_ and not rt. This relies on rules_rt_ being declared before aggregator_.
Generator::Generator(RuntimePtr rt, std::string_view given_name, const frame::Spec& spec,
                     Params params, std::string subscribe_error_format)
    : Processor(rt, given_name, spec),
      rules_rt_(std::move(rt)),
      params_(std::move(params)),
      subscribe_error_format_(std::move(subscribe_error_format)),
      aggregator_(rules_rt_->GetAgentMode() == "aggregator") {}

Result<void> Generator::OnStart(ptypes::LogPipeHead& head) {
  // Kept before subscribing, because an event may arrive at once and make a histogram that starts
  // with this context.
  run_ctx_ = head.RunContext();
  if (aggregator_) {
    // Made here and not in the constructor: weak_from_this() gives an empty pointer until a
    // shared_ptr owns the generator. A later start reuses the same sink.
    if (!sink_) sink_ = std::make_shared<Sink>(Name(), weak_from_this());
    auto events = rules_rt_->GetEventManager();
    auto r =
        events ? events->Subscribe(model::kHistogramStatsReceivedEvent, params_.stat_agg_key, sink_)
               : Result<void>(Errorf("no event manager"));
    // A failed subscription is only logged. The generator still starts and records its own log
    // lines.
    if (!r) {
      logger().Error(subscribe_error_format_, model::kHistogramStatsReceivedEvent, r.error(),
                     Name());
    }
  }
  if (auto started = StartHistograms(run_ctx_); !started) {
    // A failed start must not leave the sink on the bus, since events would go on reaching a
    // generator that never started.
    Unsubscribe();
    return started;
  }
  return Ok();
}

// Does nothing outside aggregator mode or before the first start has made the sink. The event name
// and key must match those OnStart subscribed with.
void Generator::Unsubscribe() {
  if (aggregator_ && sink_) {
    if (auto events = rules_rt_->GetEventManager()) {
      events->Unsubscribe(model::kHistogramStatsReceivedEvent, params_.stat_agg_key, *sink_);
    }
  }
}

Result<void> Generator::OnStop(const Context& deadline) {
  Unsubscribe();
  return StopHistograms(deadline);
}

SingleHistogramGenerator::SingleHistogramGenerator(RuntimePtr rt, std::string_view given_name,
                                                   const frame::Spec& spec, Params params,
                                                   std::string subscribe_error_format)
    : Generator(std::move(rt), given_name, spec, std::move(params),
                std::move(subscribe_error_format)) {}

void SingleHistogramGenerator::Build(HistogramRequest request, std::string_view failure_format,
                                     std::string_view what) {
  auto h = rules_rt().BuildHistogram(std::move(request));
  if (h) {
    hist_ = std::move(*h);
    return;
  }
  // hist_ keeps its do-nothing histogram, so histogram(), start and stop have an object to work
  // on. The stored error is what Refuse, ProcessEvent and AddHealth go by; a later successful
  // Build would not clear it.
  hist_error_ = h.error();
  logger().Error(failure_format, what, h.error());
}

// Call only when HistogramError() is set, as the error is dereferenced without a check.
LogProcessResult SingleHistogramGenerator::Refuse() {
  logger().Warn("Failed to initialize %s so can't process logs, err: %v", Name(), *hist_error_);
  Miss();
  return frame::StopResult;
}

void SingleHistogramGenerator::ProcessEvent(const model::EventData& event) {
  // Tested before the payload is looked at, so that a batch is not merged into the do-nothing
  // histogram and lost without a trace.
  if (hist_error_) {
    Miss();
    logger().Warn("Initialization of %s failed so can't process logs, initialization error: %+v",
                  Name(), *hist_error_);
    return;
  }
  const auto* req = HistogramRequestOf(event.Payload);
  if (req == nullptr) {
    logger().Error("Event payload is not svc.AddToHistogramRequest: %+v", event.Payload);
    Miss();
    return;
  }
  AddBatchFrom(*hist_, *req);
}

void SingleHistogramGenerator::AddHealth(ValueMap& m) {
  // The key is present after a good build too, with "<nil>" as its text.
  m.Set("initError", Value(hist_error_ ? hist_error_->message() : std::string("<nil>")));
}

Result<void> SingleHistogramGenerator::StartHistograms(const Context& ctx) {
  return hist_->Start(ctx);
}

Result<void> SingleHistogramGenerator::StopHistograms(const Context& deadline) {
  return hist_->Stop(deadline);
}

}  // namespace fq::workflow::rules::generators
