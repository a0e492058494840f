#include "fq/graph/inputs/k8straffic/tailer.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/item/batch.h"
#include "fq/item/default_item.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::inputs::k8straffic {
namespace {

namespace hist = metrics::histogram;
namespace rep = processors::reporters;

item::DefaultItem* AsDefault(item::Item& it) {
  item::Item* base = &it;
  if (auto* d = dynamic_cast<item::Decorator*>(base)) base = &d->Wrapped();
  return dynamic_cast<item::DefaultItem*>(base);
}

struct Measure {
  std::string_view ending;
  std::vector<metrics::StatType> layer0;
};

const std::array<Measure, 4>& Measures() {
  static const std::array<Measure, 4> measures{{
      {"%s-latency", {metrics::kAvg, metrics::kP95}},
      {"%s-communication-count", {metrics::kCount}},
      {"%s-in-throughput", {metrics::kSum}},
      {"%s-out-throughput", {metrics::kSum}},
  }};
  return measures;
}

}  // namespace

TrafficView TrafficView::From(const InputsView& rt) {
  return {std::make_shared<const rep::RunReporterRuntime>(
      item::GraphServices{rt.run, rt.item_factory}, nullptr)};
}

std::vector<hist::LayerDef> HistBuilder::Layers() const {
  const model::RunSettings& s = rt_->Settings();
  hist::LayerDef first;
  first.Retention = interval_ + std::chrono::seconds(2);
  first.EnabledStats = layer0_stats_;
  first.OnlyReportNonZero = s.OnlyReportNonZero;
  hist::LayerDef second;
  second.Resolution = interval_;
  second.Retention = kRetention;
  second.RollupFn = hist::AggregateFn::kAvg;
  second.OnlyReportNonZero = s.OnlyReportNonZero;
  second.SkipRollupWhenNoData = s.SkipEmptyIntervals;
  second.AnomalyCoefficient = s.AnomalyCoefficient;
  second.AnomalyTolerance = s.AnomalyTolerance;
  second.ConfidencePeriod = s.AnomalyConfidencePeriod;
  return {first, second};
}

std::vector<hist::Option> HistBuilder::Options(item::Item& item, const rep::MetricInfo& info,
                                               const std::string& group_name) const {
  std::map<std::string, std::string> custom;
  item::DefaultItem* d = AsDefault(item);
  if (d != nullptr) {
    for (const auto& [k, v] : d->GetUserAttributes()) {
      if (auto text = v.AsText()) custom[k] = std::string(*text);
    }
  }
  for (const auto& [k, v] : info.Attributes) custom[k] = v;
  std::vector<hist::Option> options{hist::WithOwner(group_name),
                                    hist::WithReporterAndGroupName(reporter_name, group_name)};
  if (!custom.empty()) options.push_back(hist::WithCustomAttrs(custom));
  if (d != nullptr) {
    std::string tag(d->GetTag());
    std::string logical_source(d->GetLogicalSource());
    if (!tag.empty() && !logical_source.empty()) {
      options.push_back(hist::WithTagAndLogicalSource(std::move(tag), std::move(logical_source)));
    }
  }
  return options;
}

Result<rep::BuiltHistogram> HistBuilder::Build(item::Item& item, const rep::MetricInfo& info,
                                               const std::string& group_name) {
  auto collector = std::make_shared<hist::IntermediateCollector>();
  auto made = hist::NewHistogram(*rt_, info.MetricName, Layers(), collector,
                                 Options(item, info, group_name));
  if (!made) return std::unexpected(made.error());
  return rep::BuiltHistogram{std::move(*made), std::move(collector)};
}

Tailer::Tailer(TrafficView view, std::shared_ptr<InputNode> node)
    : view_(std::move(view)), node_(std::move(node)), agent_mode_(view_.reporters->GetAgentMode()) {
  const Duration interval =
      agent_mode_ == model::kAgentModeProcessor ? kProcessorHistogramInterval : kHistogramInterval;
  for (size_t i = 0; i < Measures().size(); ++i) {
    const Measure& m = Measures()[i];
    builders_[i] = std::make_shared<HistBuilder>(view_.reporters, interval, m.layer0);
    reporters_[i] = rep::NewReporter(view_.reporters, Sprintf(m.ending, kTailerName),
                                     kReporterInterval, builders_[i]);
    builders_[i]->reporter_name = reporters_[i]->Name();
  }
}

Tailer::~Tailer() {
  for (auto& r : reporters_) r->SetFlusher(nullptr);
  if (stop_) stop_();
  if (task_.joinable()) task_.Join();
}

Result<void> Tailer::Start(const Context& run_ctx) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (stop_ || !running_.compare_exchange_strong(expected, true)) return Ok();
  auto [ctx, cancel] = WithCancel(run_ctx);
  stop_ = cancel;
  runtime::Logger& log = *view_.reporters->Logger();
  // The aggregator holds the input for its reporters only: nothing to wait for there.
  if (agent_mode_ != model::kAgentModeAggregator) {
    task_ = runtime::StartTask(log, Name(), [ctx = ctx] { ctx.Done().Wait(); });
  }
  auto health = view_.reporters->GetHealthManager();
  health->Register(Name(), shared_from_this());
  for (auto& r : reporters_) {
    health->Register(r->Name(), r);
    r->SetFlusher(this);
    // The reporters hand their last flush on at their stop, after the run's context ended: they
    // run on the run's clock, under a context that no stop cancels.
    if (auto started = r->Start(Background(run_ctx.clock())); !started) {
      log.Error("%s could not start %s, err: %v", kTailerName, r->Name(), started.error());
    }
  }
  log.Debug("%s tailer started", kTailerName);
  return Ok();
}

Result<void> Tailer::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  auto health = view_.reporters->GetHealthManager();
  health->Deregister(Name());
  stop_();
  if (task_.joinable()) task_.Join();
  multierr::Error errs;
  for (auto& r : reporters_) {
    health->Deregister(r->Name());
    if (auto stopped = r->Stop(deadline); !stopped) {
      errs.Append(Errorf("%s could not stop %s, err: %v", kTailerName, r->Name(), stopped.error()));
    }
  }
  view_.reporters->Logger()->Debug("%s tailer stopped", kTailerName);
  return errs.AsResult();
}

fq::Health Tailer::Health() { return LifecycleHealth("tailer", running_.load()); }

void Tailer::Flush(const Context& ctx, item::Items items, bool) {
  for (auto& it : items) {
    if (it) node_->Process(ctx, *it);
  }
}

std::shared_ptr<Tailer> NewTailer(TrafficView view, const model::SourceDef&,
                                  std::shared_ptr<InputNode> node) {
  return std::make_shared<Tailer>(std::move(view), std::move(node));
}

}  // namespace fq::graph::inputs::k8straffic
