#include "fq/workflow/register.h"

#include <atomic>

#include "fq/base/format.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/model/ingest.h"
#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/filters/register.h"
#include "fq/workflow/forwarders/register.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/pipeline/manager.h"
#include "fq/workflow/pipeline/router.h"
#include "fq/workflow/pipeline/stat_pipe.h"
#include "fq/workflow/reporters/register.h"
#include "fq/workflow/rules/register.h"
#include "fq/workflow/statprocessors/calculators.h"
#include "fq/workflow/statprocessors/threshold_checker.h"
#include "fq/workflow/store/cluster_provider.h"
#include "fq/workflow/store/provider.h"
#include "fq/workflow/views.h"

namespace fq::workflow {
namespace {

// The sample owns the views its component runs on.
template <class C>
class Owned final : public Component {
 public:
  Owned(std::shared_ptr<RunViews> views, std::shared_ptr<C> component,
        std::shared_ptr<const void> keep = nullptr)
      : views_(std::move(views)), keep_(std::move(keep)), component_(std::move(component)) {}
  ~Owned() override { (void)component_->Stop(Background()); }
  std::string Name() const override { return component_->Name(); }
  Result<void> Start(const Context& ctx) override { return component_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return component_->Stop(deadline); }
  fq::Health Health() override { return component_->Health(); }

 private:
  std::shared_ptr<RunViews> views_;
  std::shared_ptr<const void> keep_;
  std::shared_ptr<C> component_;
};

template <class C>
Result<std::unique_ptr<Component>> Own(std::shared_ptr<RunViews> views, std::shared_ptr<C> c,
                                       std::shared_ptr<const void> keep = nullptr) {
  return std::unique_ptr<Component>(
      std::make_unique<Owned<C>>(std::move(views), std::move(c), std::move(keep)));
}

std::shared_ptr<RunViews> SampleViews() { return NewRunViews(RunViewsConfig{}); }

class NoIngesters final : public model::IngesterFactory {
 public:
  Result<std::shared_ptr<model::Ingester>> Create(std::string_view name,
                                                  std::shared_ptr<model::MessageChannel>,
                                                  const model::SourceDef&) override {
    return Errorf("sample manager %s makes no ingesters", name);
  }
};

pipeline::PipeRuntime SamplePipes(const RunViews& v) {
  pipeline::PipeRuntime rt;
  rt.logger = v.Config().logger.get();
  rt.clock = v.Config().clock;
  return rt;
}

std::shared_ptr<metrics::histogram::StatCollector> Collector() {
  return std::make_shared<metrics::histogram::IntermediateCollector>();
}

Result<std::unique_ptr<Component>> StatPipeSample(Duration interval) {
  auto v = SampleViews();
  return Own(v, pipeline::NewStatPipe(SamplePipes(*v), "sample-stat-pipe", {}, interval,
                                      Collector(), Collector(), false));
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  const std::pair<std::string_view, ComponentSamples> types[] = {
      {"pipeline_manager",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, std::make_shared<pipeline::Manager>(
                           v->Manager(), std::make_shared<NoIngesters>(), nullptr, nullptr));
       }}},
      {"router",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, std::make_shared<pipeline::Router>(v->Manager().router));
       }}},
      {"log_pipe",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, pipeline::NewLogPipe("sample-log-pipe", v->Config().health,
                                            SamplePipes(*v)));
       }}},
      {"stat_pipe",
       {[] { return StatPipeSample(std::chrono::seconds(5)); },
        // A pipe without an interval cannot tick.
        [] { return StatPipeSample(Duration::zero()); }}},
      {"anomaly_calculator",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         auto a = statprocessors::NewAnomalyCalculator(*v->Stats(), "sample", "", "",
                                                       std::chrono::seconds(60),
                                                       std::chrono::hours(3), "errors.count",
                                                       Collector());
         if (!a) return std::unexpected(a.error());
         return Own(v, *a);
       }}},
      {"ratio_calculator",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, statprocessors::NewRatioCalculator(
                           *v->Stats(), "sample", "", "", "g|r_failure.count", "g|r_success.count",
                           "g|r", std::chrono::seconds(60), std::chrono::hours(3), Collector()));
       }}},
      {"registry_snapshotter",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, statprocessors::NewRegistrySnapshotter(*v->Stats(), "sample",
                                                              v->Config().process_registry));
       }}},
      {"threshold_checker",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         auto tc = statprocessors::NewThresholdChecker(*v->Stats(), "sample", Duration::zero(),
                                                       {}, nullptr);
         if (!tc) return std::unexpected(tc.error());
         return Own(v, *tc);
       }}},
      {"metric_store",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         auto clusters = store::NewClusterProvider(*v->Store(), "sample");
         if (!clusters) return std::unexpected(clusters.error());
         auto p = store::NewProvider(*v->Store(), *clusters,
                                     std::make_shared<store::RuleContextLogProvider>(),
                                     v->Config().health);
         if (!p) return std::unexpected(p.error());
         return Own(v, *p);
       }}},
      {"cluster_provider",
       {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, std::make_shared<store::DefaultClusterProvider>(*v->Store(), "sample"));
       }}},
      {"rule_context_provider",
       {[]() -> Result<std::unique_ptr<Component>> {
         return Own(SampleViews(), std::make_shared<store::RuleContextLogProvider>());
       }}},
  };
  for (const auto& [name, samples] : types)
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  if (auto r = filters::RegisterComponents(registry); !r) return r;
  if (auto r = forwarders::RegisterComponents(registry); !r) return r;
  if (auto r = reporters::RegisterComponents(registry); !r) return r;
  return rules::RegisterComponents(registry);
}

Result<void> RegisterRows(ptypes::FilterTypeRegistry& filters,
                          ptypes::ProcessorRegistry& processors) {
  // The engine registers no rows of its own: the filter and rule-processor modules do.
  if (auto r = filters::RegisterRows(filters, processors); !r) return r;
  if (auto r = forwarders::RegisterRows(processors); !r) return r;
  return rules::RegisterRows(processors);
}

Result<void> RegisterDestinations(output::DestinationRegistry& types) {
  return adaptor::RegisterPortDestinations(types);
}

}  // namespace fq::workflow
