#include "fq/model/noop.h"
#include "fq/runtime/host.h"
#include "fq/workflow/reporters/reporters.h"

namespace fq::workflow::reporters {
namespace {

class StaticRuntime final : public ReporterView {
 public:
  explicit StaticRuntime(StaticRuntimeConfig c) : c_(std::move(c)) {
    if (c_.host.empty()) c_.host = runtime::Hostname();
    if (!c_.logger) {
      // The process's logger lives for the whole process: the pointer owns nothing.
      c_.logger =
          std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), &runtime::DefaultInstance());
    }
    // The clock is a raw pointer, so one given by the caller has to outlive this object.
    if (c_.clock == nullptr) c_.clock = &SystemClock();
    if (!c_.events) c_.events = std::make_shared<model::NoOpEventMgr>();
    if (!c_.health) c_.health = std::make_shared<model::NoOpHealthManagerImpl>();
    if (!c_.attributes) c_.attributes = std::make_shared<model::NoOpAttributeProvider>();
  }
  runtime::Logger& Logger() const override { return *c_.logger; }
  Clock& GetClock() const override { return *c_.clock; }
  std::string GetTag() const override { return c_.tag; }
  std::string Host() const override { return c_.host; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return c_.fq_client; }
  model::AgentMode GetAgentMode() const override { return c_.agent_mode; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return c_.attributes;
  }
  model::CaptureFlushCustom GetCaptureFlushCustom() const override {
    return c_.capture_flush_custom;
  }
  model::CaptureFlushMode GetCaptureFlushMode() const override {
    // The default is applied on reading and c_ keeps the empty string, so an unset mode comes out
    // as "local_per_source" and a set one unchanged.
    return c_.capture_flush_mode.empty() ? "local_per_source" : c_.capture_flush_mode;
  }
  model::CaptureFlushMode GetCaptureFlushFallbackMode() const override {
    return c_.capture_flush_fallback_mode.empty() ? "local_per_source"
                                                  : c_.capture_flush_fallback_mode;
  }
  model::DataPreferences GetDataPreferences() const override { return c_.data_preferences; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return c_.events; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return c_.health; }
  bool GetRunningConfigTest() const override { return c_.config_test; }
  bool GetAnomalyCaptureCentered() const override {
    // Centering has no meaning without a length to centre: with capture_centered set but no
    // duration this is false.
    return c_.capture_centered && c_.capture_duration.has_value();
  }
  std::optional<Duration> GetCaptureDuration() const override { return c_.capture_duration; }
  std::shared_ptr<model::InternalPusher> FQPusher() const override { return c_.fq_pusher; }
  bool GetOnboardingState() const override { return c_.onboarding; }
  int64_t GetConfigLastUpdated() const override { return c_.config_last_updated; }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    return c_.aggregator;
  }
  bool GetArchiveFlushOnMetricFinding() const override {
    return c_.archive_flush_on_metric_finding;
  }

 private:
  StaticRuntimeConfig c_;
};

}  // namespace

RuntimePtr NewStaticRuntime(StaticRuntimeConfig conf) {
  // The config is taken by value and moved in, so later changes to the caller's struct don't reach
  // the view.
  return std::make_shared<StaticRuntime>(std::move(conf));
}

}  // namespace fq::workflow::reporters
