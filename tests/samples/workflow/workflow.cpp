/*
 * Registers samples of the pipeline, statistics, store and aggregator components, then calls the
 * filter, forwarder, reporter and rule registrations. Most factories create fresh views, build a
 * part from references into them and hand both to Own, which keeps the views alive as long as the
 * part. Parts of the aggregator link are instead expressed as start, stop and health closures that
 * LinkSample turns into a component. The stat pipe and the aggregator server each carry a second
 * factory whose setting cannot work.
 */
#include <atomic>

#include "fq/base/format.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/model/event/manager.h"
#include "fq/model/ingest.h"
#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/aggregator/client.h"
#include "fq/workflow/aggregator/cluster_store.h"
#include "fq/workflow/aggregator/internal.h"
#include "fq/workflow/aggregator/server.h"
#include "fq/workflow/aggregator/source_map.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/pipeline/manager.h"
#include "fq/workflow/pipeline/router.h"
#include "fq/workflow/pipeline/stat_pipe.h"
#include "fq/workflow/statprocessors/calculators.h"
#include "fq/workflow/statprocessors/threshold_checker.h"
#include "fq/workflow/store/cluster_provider.h"
#include "fq/workflow/store/provider.h"
#include "fq/workflow/views.h"
#include "samples/workflow/samples.h"

namespace fq::workflow {
namespace {

// Joins a part with what it runs on, so that the caller holds one component and needs to track no
// lifetimes. Parts are built from references such as *v->Stats(), which would dangle if the views
// went first. `keep` is for a further object the part depends on and may stay null.
template <class C>
Result<std::unique_ptr<Component>> Own(std::shared_ptr<RunViews> views, std::shared_ptr<C> c,
                                       std::shared_ptr<const void> keep = nullptr) {
  // The component is dropped first, then its fakes, then the views.
  struct Kept {
    // The order of these two members matters: members are destroyed in reverse, so `more` is
    // released before `views`. Swapping them would drop the views while a fake might still refer
    // to them.
    std::shared_ptr<RunViews> views;
    std::shared_ptr<const void> more;
  };
  return std::unique_ptr<Component>(std::make_unique<Owning<C>>(
      std::move(c), std::make_shared<Kept>(Kept{std::move(views), std::move(keep)})));
}

// Makes new views on each call, so samples share no store, statistics or router through them.
std::shared_ptr<RunViews> SampleViews() { return NewRunViews(RunViewsConfig{}); }

class NoIngesters final : public model::IngesterFactory {
 public:
  // Fails for every name, so the manager sample has a factory to hold but can never open a source
  // through it.
  Result<std::shared_ptr<model::Ingester>> Create(std::string_view name,
                                                  std::shared_ptr<model::MessageChannel>,
                                                  const model::SourceDef&) override {
    return Errorf("sample manager %s makes no ingesters", name);
  }
};

// The logger is a raw pointer borrowed from the views' configuration. A pipe built with this
// runtime must not outlive those views, which is why its callers pass the same views to Own.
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
  // `v` is copied, not moved. The order in which arguments are evaluated is unspecified, so a move
  // could empty `v` before SamplePipes(*v) reads it. The same holds for the other Own calls that
  // use `v` twice.
  return Own(v, pipeline::NewStatPipe(SamplePipes(*v), "sample-stat-pipe", {}, interval,
                                      Collector(), Collector(), false));
}

// A sample over a part of the aggregator link whose start and stop are not a component's.
class LinkSample final : public Component {
 public:
  LinkSample(std::string name, std::function<Result<void>()> start, std::function<void()> stop,
             std::function<fq::Health()> health)
      : name_(std::move(name)),
        start_(std::move(start)),
        stop_(std::move(stop)),
        health_(std::move(health)) {}
  // Stops a sample that is still running when it is dropped. After an explicit Stop this does
  // nothing, because running_ is already false.
  ~LinkSample() override { (void)Stop(Background()); }
  std::string Name() const override { return name_; }
  // running_ turns true only after start_ succeeds. After a failed start, such as the server
  // sample with the port "port", health still reads not ok, Stop does not call stop_, and Start
  // can be tried again.
  Result<void> Start(const Context&) override {
    if (running_) return Ok();
    if (auto r = start_(); !r) return r;
    running_ = true;
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    // The exchange lets only one caller through to stop_, even when Stop and the destructor follow
    // each other.
    if (!running_.exchange(false)) return Ok();
    stop_();
    return Ok();
  }
  // The part's own report with the sample's running state as its status.
  fq::Health Health() override {
    fq::Health h = health_();
    h.Status = std::string(running_ ? kHealthOK : kHealthNOK);
    return h;
  }

 private:
  std::string name_;
  std::function<Result<void>()> start_;
  std::function<void()> stop_;
  std::function<fq::Health()> health_;
  std::atomic<bool> running_{false};
};

// The server exists only between start and stop, so the three closures share its state through
// `st`. The state lives until the last closure is gone, which matters because the server's view
// gets a raw pointer to `vars`. Port "0" asks the system for a free port, so several samples can
// listen on the loopback address at once.
Result<std::unique_ptr<Component>> AggregatorServerSample(std::string port) {
  struct State {
    std::shared_ptr<runtime::Vars> vars = std::make_shared<runtime::Vars>();
    std::shared_ptr<aggregator::RunningServer> running;
    std::shared_ptr<std::atomic<int32_t>> startup = std::make_shared<std::atomic<int32_t>>(0);
  };
  auto st = std::make_shared<State>();
  auto start = [st, port]() -> Result<void> {
    auto r =
        aggregator::RunServer({.ctx = Background(),
                               .port = port,
                               .view = {.startup_running = st->startup, .vars = st->vars.get()},
                               .address = "127.0.0.1"});
    // `running` stays null on this path, so the stop and health closures see a server that never
    // started.
    if (!r) return std::unexpected(r.error());
    st->running = *r;
    return Ok();
  };
  auto stop = [st] {
    // Guards the dereferences below when there is no server. The final reset sends later health
    // calls to the stopped record and lets a new start store a new server.
    if (!st->running) return;
    st->running->Close();
    (void)st->running->server()->Stop(Background());
    st->running.reset();
  };
  auto health = [st] {
    if (st->running) return st->running->server()->Health();
    // Without a server there is nothing to ask, so a record is made under the server's name with
    // the running flag false.
    return LifecycleHealth(aggregator::kServerName, false);
  };
  return std::unique_ptr<Component>(
      std::make_unique<LinkSample>(std::string(aggregator::kServerName), start, stop, health));
}

}  // namespace

// Each step returns at the first error, so a refused name in the table keeps the filter,
// forwarder, reporter and rule samples from being registered at all. Entries registered earlier
// remain.
Result<void> RegisterSamples(ComponentRegistry& registry) {
  const std::pair<std::string_view, ComponentSamples> types[] = {
      {"pipeline_manager", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, std::make_shared<pipeline::Manager>(
                           v->Manager(), std::make_shared<NoIngesters>(), nullptr, nullptr));
       }}},
      {"router", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, std::make_shared<pipeline::Router>(v->Manager().router));
       }}},
      {"log_pipe", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v,
                    pipeline::NewLogPipe("sample-log-pipe", v->Config().health, SamplePipes(*v)));
       }}},
      {"stat_pipe",
       {[] { return StatPipeSample(std::chrono::seconds(5)); },
        // A pipe without an interval cannot tick.
        [] { return StatPipeSample(Duration::zero()); }}},
      {"anomaly_calculator", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         auto a = statprocessors::NewAnomalyCalculator(
             *v->Stats(), "sample", "", "", std::chrono::seconds(60), std::chrono::hours(3),
             "errors.count", Collector());
         // Construction can fail here, and the error must be returned before *a is read. Makers
         // without such a check return the part itself.
         if (!a) return std::unexpected(a.error());
         return Own(v, *a);
       }}},
      {"ratio_calculator", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, statprocessors::NewRatioCalculator(
                           *v->Stats(), "sample", "", "", "g|r_failure.count", "g|r_success.count",
                           "g|r", std::chrono::seconds(60), std::chrono::hours(3), Collector()));
       }}},
      {"registry_snapshotter", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, statprocessors::NewRegistrySnapshotter(*v->Stats(), "sample",
                                                              v->Config().process_registry));
       }}},
      {"threshold_checker", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         auto tc = statprocessors::NewThresholdChecker(*v->Stats(), "sample", Duration::zero(), {},
                                                       nullptr);
         if (!tc) return std::unexpected(tc.error());
         return Own(v, *tc);
       }}},
      {"metric_store", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         // The cluster provider comes first because the metric store is built on it. Both use the
         // same store view, so one set of views is enough to keep them valid.
         auto clusters = store::NewClusterProvider(*v->Store(), "sample");
         if (!clusters) return std::unexpected(clusters.error());
         auto p = store::NewProvider(*v->Store(), *clusters,
                                     std::make_shared<store::RuleContextLogProvider>(),
                                     v->Config().health);
         if (!p) return std::unexpected(p.error());
         return Own(v, *p);
       }}},
      {"cluster_provider", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         return Own(v, std::make_shared<store::DefaultClusterProvider>(*v->Store(), "sample"));
       }}},
      {"aggregator_client_v1", {[]() -> Result<std::unique_ptr<Component>> {
         // One client object fills both client arguments.
         auto noop = std::make_shared<rpc::v1::NoOpAggClient>();
         auto client = aggregator::NewClient({}, noop, noop, nullptr);
         if (!client) return std::unexpected(client.error());
         // The pointer is copied out of the result so that each closure below holds its own
         // reference. The client lives as long as the sample that holds the closures.
         auto c = *client;
         return std::unique_ptr<Component>(std::make_unique<LinkSample>(
             c->Name(), [c]() -> Result<void> { return c->Start(Background()); },
             [c] { (void)c->Stop(Background()); },
             [c] {
               // The true passed here does not decide the final status: LinkSample::Health
               // overwrites it with the sample's own running state. The count of stored
               // definitions is what this closure adds.
               fq::Health h = LifecycleHealth("aggregator_client", true);
               h.Metrics.Set("num_pipeline_defs",
                             Value::Int64(static_cast<int64_t>(c->StoredDefinitions())));
               return h;
             }));
       }}},
      {"aggregator_server_v1",
       {[] { return AggregatorServerSample("0"); },
        // Not a port.
        [] { return AggregatorServerSample("port"); }}},
      {"aggregator_source_map", {[]() -> Result<std::unique_ptr<Component>> {
         auto map = aggregator::NewSourceMapProvider({});
         if (!map) return std::unexpected(map.error());
         auto m = *map;
         return std::unique_ptr<Component>(std::make_unique<LinkSample>(
             m->Name(), [m]() -> Result<void> { return m->Start(Background()); },
             [m] { (void)m->Stop(Background()); }, [m] { return m->Health(); }));
       }}},
      {"aggregator_cluster_provider", {[]() -> Result<std::unique_ptr<Component>> {
         auto v = SampleViews();
         // The event manager is handed to the store and also to Own as `keep`. It is thus released
         // after the store that uses it and before the views its logger comes from.
         auto events = std::make_shared<model::event::Manager>(
             aggregator::internal::LoggerOrDefault(v->Config().logger));
         auto store =
             aggregator::NewAggregatorClusterProvider(*v->Store(), "sample", events, "sample-host");
         if (!store) return std::unexpected(store.error());
         return Own(v, *store, events);
       }}},
      {"rule_context_provider", {[]() -> Result<std::unique_ptr<Component>> {
         // This provider takes nothing from the views; they are passed because Own asks for some.
         return Own(SampleViews(), std::make_shared<store::RuleContextLogProvider>());
       }}},
  };
  for (const auto& [name, samples] : types)
    if (auto r = registry.Register(std::string(name), samples); !r) return r;
  if (auto r = filters::RegisterSamples(registry); !r) return r;
  if (auto r = forwarders::RegisterSamples(registry); !r) return r;
  if (auto r = reporters::RegisterSamples(registry); !r) return r;
  return rules::RegisterSamples(registry);
}

}  // namespace fq::workflow
