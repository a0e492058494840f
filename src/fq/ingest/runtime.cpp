/*
 * Answers the inputs' questions about the run from two bundles, the run's services and the
 * caller's hooks. Settings and hooks are consulted at each call, while the variable table, the
 * enricher and the read progress are fixed when the view is built. Callers see only the abstract
 * views, since the concrete classes stay private here.
 */
#include "fq/ingest/runtime.h"

#include "fq/ingest/enrichment/enrichment.h"

namespace fq::ingest {
namespace {

class RunRuntime final : public FactoryView {
 public:
  // The choice of vars_ reads the member hooks_, as the parameter has been moved from by then. It
  // relies on hooks_ being declared before vars_, because members are initialised in declaration
  // order.
  RunRuntime(model::RunServices run, RunHooks hooks)
      : run_(std::move(run)),
        hooks_(std::move(hooks)),
        vars_(hooks_.vars != nullptr ? hooks_.vars : &runtime::env::ProcessVars()) {
    // One enricher serves the run's inputs; each input keeps the from-logs state of its sources.
    if (hooks_.attributes) {
      // The logger goes in as a plain pointer that run_ keeps alive, so a holder of the enricher
      // must not outlast the logger. Without an attribute provider no enricher is made and
      // GetLogEnricher returns null.
      enricher_ = std::make_shared<enrichment::Enricher>(
          enrichment::EnricherRuntime{.logger = run_.logger.get(),
                                      .clock = run_.clock,
                                      .attributes = hooks_.attributes,
                                      .cloud = {}});
    }
  }

  runtime::Logger& Logger() const override { return *run_.logger; }
  Clock& GetClock() const override { return *run_.clock; }
  const runtime::Vars& GetVars() const override { return *vars_; }
  bool GetOnboardingState() const override {
    // A hook that is set wins even when it answers false; the setting counts only without one.
    return hooks_.is_onboarding ? hooks_.is_onboarding() : run_.settings->IsOnboarding;
  }
  double GetTotalSeekCapacity() const override { return run_.settings->TotalSeekCapacity; }
  double GetMaxSeekSize() const override { return run_.settings->MaxSeekSize; }
  double GetMinSeekSize() const override { return run_.settings->MinSeekSize; }
  double GetInitialSeekSize() const override { return run_.settings->InitialSeekSize; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return run_.health_manager;
  }
  // The framing limits take their defaults when the settings leave them out.
  int64_t GetMaxIncompleteLineBufferSize() const override {
    const int64_t v = run_.settings->MaxIncompleteLineBufferSize;
    // Zero and negative values both count as left out: 0 or -5 gives 10000, while 1 stays 1.
    return v > 0 ? v : 10000;
  }
  bool GetRunningConfigTest() const override { return run_.settings->RunningConfigTest; }
  Size GetMultilineByteSize() const override {
    const Size v = run_.settings->MultilineByteSize;
    return v.Bytes() > 0 ? v : Size(10000);
  }
  int64_t GetMultilineSize() const override {
    const int64_t v = run_.settings->MultilineSize;
    return v > 0 ? v : 250;
  }
  std::string GetTag() const override { return run_.settings->Tag; }
  int64_t GetFileTailerBufferSize() const override { return run_.settings->FileTailerBufferSize; }
  std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator()
      const override {
    return hooks_.report_interval;
  }
  bool IsAgentStopping() const override {
    // The first test matters because calling an empty std::function throws.
    return hooks_.is_agent_stopping && hooks_.is_agent_stopping();
  }
  model::AgentMode GetAgentMode() const override { return run_.settings->EffectiveAgentMode(); }
  std::string GetConfigID() const override { return run_.settings->ConfigID; }
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> GetLeaderEngine() const override {
    return hooks_.leader_engine;
  }
  std::shared_ptr<file::ReadProgress> GetReadProgress() const override { return progress_; }
  std::shared_ptr<file::HandOver> GetHandOver() const override { return hooks_.hand_over; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return hooks_.attributes;
  }
  std::shared_ptr<enrichment::Enricher> GetLogEnricher() const override { return enricher_; }

 private:
  // The getters dereference the settings, the logger and the clock without a test, so all three
  // must be set.
  model::RunServices run_;
  RunHooks hooks_;
  // Not owned: a table passed in the hooks must outlive this view.
  const runtime::Vars* vars_;
  std::shared_ptr<enrichment::Enricher> enricher_;
  // Made once per view, so the inputs of one run share it; the hand-over, by contrast, comes from
  // the caller and can span runs.
  std::shared_ptr<file::ReadProgress> progress_ = std::make_shared<file::ReadProgress>();
};

class PusherRuntime final : public MetricManagerRuntime {
 public:
  explicit PusherRuntime(std::shared_ptr<model::InternalPusher> pusher)
      : pusher_(std::move(pusher)) {}
  std::shared_ptr<model::InternalPusher> FQPusher() const override { return pusher_; }

 private:
  std::shared_ptr<model::InternalPusher> pusher_;
};

}  // namespace

std::shared_ptr<const FactoryView> RuntimeFrom(model::RunServices run, RunHooks hooks) {
  return std::make_shared<RunRuntime>(std::move(run), std::move(hooks));
}

// A null pusher is accepted here: SendMetric checks for it at each call.
std::shared_ptr<const MetricManagerRuntime> MetricManagerRuntimeFrom(
    std::shared_ptr<model::InternalPusher> pusher) {
  return std::make_shared<PusherRuntime>(std::move(pusher));
}

}  // namespace fq::ingest
