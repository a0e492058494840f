/*
 * Supplies the default services behind the rule processors' view of a run, and a ready-made
 * runtime over fixed ones. A caller hands its services to NewStaticRuntime, whose constructor
 * fills gaps with defaults, after which the config no longer changes. The view given to histograms
 * refers to that same config instead of holding a copy, so histograms and rules see one clock, one
 * logger and one set of services.
 */
#include "fq/workflow/rules/runtime.h"

#include <mutex>

#include "fq/model/noop.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/host.h"

namespace fq::workflow::rules {

runtime::Vars RuleView::Settings() const { return runtime::Vars::FromEnvironment(); }

Result<std::shared_ptr<metrics::histogram::Histogram>> RuleView::BuildHistogram(
    HistogramRequest request) const {
  // Building leaves option_names unused: they describe the options for a runtime that records
  // requests instead. The other parts are moved out of the request, which was taken by value.
  return metrics::histogram::NewHistogram(HistogramRuntime(), std::move(request.name),
                                          std::move(request.defs), std::move(request.collector),
                                          std::move(request.options));
}

std::unique_ptr<SendQueueCore> RuleView::NewSendQueue(std::string user_name,
                                                     std::shared_ptr<model::HealthManager> health,
                                                     Duration max_retry_time,
                                                     QueueSend send) const {
  // A rule that brings no health manager has its queue registered with the runtime's own.
  if (!health) health = GetHealthManager();
  return NewRetrySendQueue(std::move(user_name), std::move(health), HistogramRuntime().Logger(),
                           GetClock(), max_retry_time, std::move(send));
}

namespace {

class StaticHistogramRuntime final : public metrics::histogram::HistogramRuntime {
 public:
  // Keeps a reference, so `c` must outlive this object and stay at its address. It may still be
  // incomplete here: the getters read it when called, so defaults filled in later are seen.
  explicit StaticHistogramRuntime(const StaticRuntimeConfig& c) : c_(c) {}
  std::string GetTag() const override { return c_.tag; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return c_.fq_client; }
  model::AgentMode GetAgentMode() const override { return c_.agent_mode; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return c_.attributes;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return c_.events; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return c_.health; }
  bool GetRunningConfigTest() const override { return c_.config_test; }
  std::shared_ptr<runtime::Logger> Logger() const override { return c_.logger; }
  Clock& GetClock() const override { return *c_.clock; }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    // The aggregator gets no default in StaticRuntime's constructor, so an absent one is answered
    // by the base class. StaticRuntime asks through hist_, which keeps both views on the same
    // client.
    return c_.aggregator ? c_.aggregator : HistogramRuntime::GetAggregatorClient();
  }

 private:
  const StaticRuntimeConfig& c_;
};

class StaticRuntime final : public RuleView {
 public:
  // hist_ binds to the member conf_, not to the parameter, which has been moved from by then.
  explicit StaticRuntime(StaticRuntimeConfig conf) : conf_(std::move(conf)), hist_(conf_) {
    if (conf_.host.empty()) conf_.host = runtime::Hostname();
    if (!conf_.logger) {
      // The process's logger lives for the whole process: the pointer owns nothing.
      conf_.logger =
          std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), &runtime::DefaultInstance());
    }
    if (conf_.clock == nullptr) conf_.clock = &SystemClock();
    if (!conf_.events) conf_.events = std::make_shared<model::NoOpEventMgr>();
    if (!conf_.health) conf_.health = std::make_shared<model::NoOpHealthManagerImpl>();
    if (!conf_.fq_client) conf_.fq_client = std::make_shared<model::NoOpAdminClient>();
    if (!conf_.attributes) conf_.attributes = std::make_shared<model::NoOpAttributeProvider>();
  }
  runtime::Logger& Logger() const override { return *conf_.logger; }
  Clock& GetClock() const override { return *conf_.clock; }
  std::string GetTag() const override { return conf_.tag; }
  std::string Host() const override { return conf_.host; }
  const metrics::histogram::HistogramRuntime& HistogramRuntime() const override { return hist_; }
  model::AgentMode GetAgentMode() const override { return conf_.agent_mode; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return conf_.events; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return conf_.health; }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    return hist_.GetAggregatorClient();
  }
  bool GetRunningConfigTest() const override { return conf_.config_test; }
  bool GetOnboardingState() const override { return conf_.onboarding; }
  bool GetGranularIncomingMetricsEnabled() const override { return conf_.granular_incoming; }
  model::AnomalySettings AnomalyDefaults() const override { return conf_.anomaly; }
  // A fixed table is copied out on each call; without one the process environment is read anew
  // each time.
  runtime::Vars Settings() const override { return conf_.vars ? *conf_.vars : RuleView::Settings(); }

 private:
  // Must stay declared before hist_, which refers to it: destruction runs in reverse order, so the
  // reference holds for all of hist_'s life.
  StaticRuntimeConfig conf_;
  StaticHistogramRuntime hist_;
};

}  // namespace

RuntimePtr NewStaticRuntime(StaticRuntimeConfig conf) {
  return std::make_shared<StaticRuntime>(std::move(conf));
}

}  // namespace fq::workflow::rules
