/*
 * Puts the stats collectors and the beater behind one component class, Sample, which is driven by
 * a start and a stop callback. Wrap builds those callbacks for collectors that need only
 * registries to collect; the process collector and the beater build their own. Starting a
 * collector sample runs one collection into the sample's own registry. The callbacks share
 * ownership of the logger, because the collectors are given it as a raw pointer.
 */
#include <unistd.h>

#include <functional>
#include <mutex>

#include "fq/stats/beater.h"
#include "fq/stats/collectors.h"
#include "samples/samples.h"

namespace fq::stats {
namespace {

std::shared_ptr<runtime::Logger> QuietLogger() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  return logger;
}

// A collector (or the beater) behind the component lifecycle.
class Sample final : public Component {
 public:
  Sample(std::string name, std::function<void(const Registries&)> start, std::function<void()> stop)
      : name_(std::move(name)), start_(std::move(start)), stop_(std::move(stop)) {}

  std::string Name() const override { return name_; }
  Result<void> Start(const Context&) override {
    // Held while the callback runs, so Start, Stop and Health wait for each other, and a callback
    // must not call back into its own Sample.
    std::lock_guard lock(mu_);
    // A sample runs once. After Start and Stop, a second Start returns success but leaves running_
    // false. A Stop before the first Start does not set stopped_, so that Start still works.
    if (running_ || stopped_) return {};
    running_ = true;
    start_({registry_});
    return {};
  }
  Result<void> Stop(const Context&) override {
    std::lock_guard lock(mu_);
    if (!running_) return {};
    running_ = false;
    stopped_ = true;
    stop_();
    return {};
  }
  fq::Health Health() override {
    std::lock_guard lock(mu_);
    return LifecycleHealth("stats_collector", running_);
  }

  std::shared_ptr<runtime::Logger> logger = QuietLogger();

 private:
  std::string name_;
  std::function<void(const Registries&)> start_;
  std::function<void()> stop_;
  // Initialized from name_ and logger, so both must stay declared above it; members are
  // initialized in declaration order.
  std::shared_ptr<metrics::R> registry_ = metrics::NewRegistry(name_, *logger);
  std::mutex mu_;
  bool running_ = false;
  bool stopped_ = false;
};

// The callbacks capture the logger as well as the collector, since CollectorEnv carries only a raw
// pointer to it.
template <class Make>
Result<std::unique_ptr<Component>> Wrap(std::string name, Make make) {
  auto logger = QuietLogger();
  auto collector = make(CollectorEnv{.logger = logger.get()});
  return std::unique_ptr<Component>(std::make_unique<Sample>(
      std::move(name),
      [logger, collector](const Registries& r) {
        // Collectors differ in whether Collect takes a context. The check is made at compile time
        // for the type that `make` returns, and the branch that does not fit is never
        // instantiated.
        if constexpr (requires { collector->Collect(Background(), r); }) {
          (void)collector->Collect(Background(), r);
        } else {
          collector->Collect(r);
        }
      },
      [logger, collector] {
        // A Stop that wants registries gets an empty set, because the stop callback is not passed
        // the sample's registry.
        if constexpr (requires { collector->Stop(Registries{}); }) {
          collector->Stop(Registries{});
        } else {
          collector->Stop();
        }
      }));
}

}  // namespace

Result<std::unique_ptr<Component>> AgentStatsSample() {
  return Wrap("AgentStatsCollector", [](CollectorEnv env) {
    return std::make_shared<AgentStats>(env, "sample", true, static_cast<int32_t>(getpid()),
                                        kDefaultCollectionInterval);
  });
}

Result<std::unique_ptr<Component>> SystemStatsSample() {
  return Wrap("SystemStatsCollector", [](CollectorEnv env) {
    return std::make_shared<SystemStats>(env, "sample", kDefaultCollectionInterval);
  });
}

Result<std::unique_ptr<Component>> DockerStatsSample() {
  return Wrap("DockerStatsCollector", [](CollectorEnv env) {
    return std::make_shared<DockerStats>(env, "sample", nullptr);
  });
}

Result<std::unique_ptr<Component>> KubernetesStatsSample() {
  return Wrap("KubernetesStatsCollector", [](CollectorEnv env) {
    return std::make_shared<KubernetesStats>(env, "sample", nullptr);
  });
}

Result<std::unique_ptr<Component>> ProcessStatsSample() {
  auto logger = QuietLogger();
  auto collector = std::make_shared<ProcessStats>(CollectorEnv{.logger = logger.get()}, "sample",
                                                  kDefaultCollectionInterval);
  // One group that selects this test process only.
  model::ProcessGroup self;
  self.Include.Cmds = {"fq_.*tests"};
  auto filters = ProcessGroupsToFilter(*logger, {self});
  // Built without Wrap because Collect needs a filter as its second argument. The filters are
  // computed once here, and each start runs one collection per filter.
  return std::unique_ptr<Component>(std::make_unique<Sample>(
      "ProcessStatsCollector",
      [logger, collector, filters](const Registries& r) {
        for (const auto& f : filters) collector->Collect(r, f);
      },
      [logger, collector] { collector->Stop(); }));
}

Result<std::unique_ptr<Component>> BeaterSample() {
  // The order of the members matters: registries is built from *logger, and destruction runs in
  // reverse, so the beater goes first and the logger last.
  struct Owned {
    std::shared_ptr<runtime::Logger> logger = QuietLogger();
    std::unique_ptr<metrics::RegistryManager> registries =
        std::make_unique<metrics::RegistryManager>(*logger);
    std::unique_ptr<Beater> beater;
  };
  auto owned = std::make_shared<Owned>();
  BeaterOptions options;
  options.env.logger = owned->logger.get();
  auto beater = NewBeater(*owned->registries, "sample", std::move(options));
  if (!beater) return beater.error();
  owned->beater = std::move(*beater);
  owned->beater->Activate(model::StatBeatType::kSystem, "sample", std::nullopt);
  owned->beater->Activate(model::StatBeatType::kAgent, "sample", std::nullopt);
  // Both callbacks hold `owned`, which keeps the logger behind options.env.logger alive as long as
  // the sample. The registry that Sample passes in is ignored, as the beater was built on
  // owned->registries.
  return std::unique_ptr<Component>(std::make_unique<Sample>(
      "DefaultStatBeater", [owned](const Registries&) { (void)owned->beater->Start(Background()); },
      [owned] { (void)owned->beater->Stop(Background()); }));
}

}  // namespace fq::stats
