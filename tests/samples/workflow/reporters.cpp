/*
 * Registers samples of three workflow reporters: the capture flush watcher, the cluster reporter
 * and the observation reporter. The small providers at the top give them empty input and a
 * notifier that sends nothing, so a reporter can run without a real pipeline. The Sample template
 * forwards the lifecycle calls to the reporter and keeps its own running flag, which decides
 * whether the reporter's health is passed on or shown as "nok".
 */
#include "fq/workflow/reporters/reporters.h"

#include "fq/workflow/store/provider.h"
#include "samples/workflow/samples.h"
#include "support/observation_pusher.h"

namespace fq::workflow::reporters {
namespace {

// A store with nothing queued and an alert channel that stays open.
class EmptyStore final : public ptypes::output::MetricProvider {
 public:
  // Returns a reference into the store, so the store has to outlive whoever reads from the
  // channel. Nothing here sends to it or closes it.
  Channel<std::shared_ptr<metrics::Alert>>& AlertsChannel() override { return alerts_; }
  model::Observations DequeueAll() override { return {}; }
  std::vector<std::shared_ptr<model::Log>> ReadContext(std::string_view) override { return {}; }

 private:
  Channel<std::shared_ptr<metrics::Alert>> alerts_;
};

class SilentNotifier final : public model::Notifier {
 public:
  model::NotifyResult Notify(const model::ObservationAttributes&,
                             const std::vector<model::NotifyObject>&, std::string_view) override {
    return {};
  }
};

class NoClusters final : public ptypes::output::ClusterProvider {
 public:
  std::vector<std::shared_ptr<model::Clusters>> Clusters() override { return {}; }
  std::vector<std::shared_ptr<model::Clusters>> ExpvarClusters() override { return {}; }
};

// The sample owns the reporter; its health reads "nok" while the reporter does not run.
template <class R>
class Sample final : public Component {
 public:
  explicit Sample(std::shared_ptr<R> r) : r_(std::move(r)) {}
  // Calls Stop even if the reporter was never started or has already been stopped, so a reporter
  // type used here must accept both.
  ~Sample() override { (void)r_->Stop(Background()); }
  std::string Name() const override { return r_->Name(); }
  Result<void> Start(const Context& ctx) override {
    // Set before the call, so a Health request that arrives while the reporter is starting already
    // shows the reporter's own status.
    running_ = true;
    return r_->Start(ctx);
  }
  Result<void> Stop(const Context& deadline) override {
    running_ = false;
    return r_->Stop(deadline);
  }
  fq::Health Health() override {
    auto h = r_->Health();
    // Only the status is replaced; the other fields of the reporter's report are kept.
    if (!running_) h.Status = std::string(kHealthNOK);
    return h;
  }

 private:
  std::shared_ptr<R> r_;
  // Atomic because Health may be called from another thread than Start and Stop, and the class has
  // no mutex.
  std::atomic<bool> running_{false};
};

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = registry.Register(
          "workflow_capture_flush_watcher", {[]() -> Result<std::unique_ptr<Component>> {
            return std::unique_ptr<Component>(std::make_unique<Sample<CaptureFlushWatcher>>(
                NewCaptureFlushWatcher(NewStaticRuntime({}))));
          }});
      !r) {
    return r;
  }
  if (auto r = registry.Register(
          "workflow_cluster_reporter", {[]() -> Result<std::unique_ptr<Component>> {
            auto r =
                NewClusterReporter(NewStaticRuntime({}), "sample", std::make_shared<NoClusters>(),
                                   std::make_shared<fq::test::ObservationPusher>(), 10, false);
            return std::unique_ptr<Component>(
                std::make_unique<Sample<ClusterReporter>>(std::move(r)));
          }});
      !r) {
    return r;
  }
  return registry.Register(
      "workflow_observation_reporter", {[]() -> Result<std::unique_ptr<Component>> {
        auto r = NewObservationReporter(
            NewStaticRuntime({}), "sample", std::make_shared<fq::test::ObservationPusher>(),
            std::make_shared<SilentNotifier>(), std::make_shared<store::RuleContextLogProvider>(),
            std::make_shared<EmptyStore>());
        // Unlike the two constructors above, this one returns a result, so its error has to be
        // passed on before the reporter is moved out.
        if (!r) return std::unexpected(r.error());
        return std::unique_ptr<Component>(
            std::make_unique<Sample<ObservationReporter>>(std::move(*r)));
      }});
}

}  // namespace fq::workflow::reporters
