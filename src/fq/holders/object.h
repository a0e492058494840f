// The facade that first-generation components receive as their runtime view: every operation
// reads the process's holder, so all Object values see the same services and settings.
#pragma once

#include "fq/holders/process_runtime.h"
#include "fq/metrics/instruments.h"

namespace fq::holders {

// Object meets the getter views itself (metrics::GaugeRuntime) and gives the pieces that
// struct views are built from through Services().
class Object final : public metrics::GaugeRuntime {
 public:
  // Reads the process's holder.
  Object() : rt_(&ProcessRuntime::Process()) {}
  // Reads `rt` instead (a holder of its own, for tests and tools).
  explicit Object(ProcessRuntime& rt) : rt_(&rt) {}

  std::shared_ptr<model::AdminClient> FQClient() const { return rt_->FQClient(); }
  std::shared_ptr<model::InternalPusher> FQPusher() const { return rt_->FQPusher(); }
  model::AgentMode GetAgentMode() const { return rt_->GetAgentMode(); }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const {
    return rt_->GetAggregatorClient();
  }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const {
    return rt_->GetAttributeProvider();
  }
  model::CaptureFlushCustom GetCaptureFlushCustom() const { return rt_->GetCaptureFlushCustom(); }
  model::CaptureFlushMode GetCaptureFlushFallbackMode() const {
    return rt_->GetCaptureFlushFallbackMode();
  }
  model::CaptureFlushMode GetCaptureFlushMode() const { return rt_->GetCaptureFlushMode(); }
  std::string GetConfigID() const { return rt_->GetConfigID(); }
  model::DataPreferences GetDataPreferences() const { return rt_->GetDataPreferences(); }
  std::shared_ptr<model::EventManager> GetEventManager() const { return rt_->GetEventManager(); }
  int64_t GetFileTailerBufferSize() const { return rt_->GetFileTailerBufferSize(); }
  Duration GetForgetFileAfter() const { return rt_->GetForgetFileAfter(); }
  std::shared_ptr<model::HealthManager> GetHealthManager() const { return rt_->GetHealthManager(); }
  double GetInitialSeekSize() const { return rt_->GetInitialSeekSize(); }
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> GetLeaderEngine() const { return rt_->GetLeaderEngine(); }
  int64_t GetMaxFilePerGlobPath() const { return rt_->GetMaxFilePerGlobPath(); }
  int64_t GetMaxIncompleteLineBufferSize() const { return rt_->GetMaxIncompleteLineBufferSize(); }
  double GetMaxSeekSize() const { return rt_->GetMaxSeekSize(); }
  double GetMinSeekSize() const { return rt_->GetMinSeekSize(); }
  Size GetMultilineByteSize() const { return rt_->GetMultilineByteSize(); }
  int64_t GetMultilineSize() const { return rt_->GetMultilineSize(); }
  Duration GetOnboardingSourceInterval() const { return rt_->GetOnboardingSourceInterval(); }
  bool GetOnboardingState() const { return rt_->GetOnboardingState(); }
  std::string GetOrgID() const { return rt_->GetOrgID(); }
  std::shared_ptr<model::PodCounter> GetPodCounter() const { return rt_->GetPodCounter(); }
  std::shared_ptr<model::PodListener> GetPodListener() const { return rt_->GetPodListener(); }
  std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator() const {
    return rt_->GetReportIntervalConfigurator();
  }
  int64_t GetRouterPerSrcBufferSize() const { return rt_->GetRouterPerSrcBufferSize(); }
  bool GetRunningConfigTest() const { return rt_->GetRunningConfigTest(); }
  std::shared_ptr<model::SelfConfigurationLoader> GetSelfConfigurationLoader() const {
    return rt_->GetSelfConfigurationLoader();
  }
  std::string GetTag() const override { return rt_->GetTag(); }
  std::shared_ptr<model::ThrottleManager> GetThrottleManager() const {
    return rt_->GetThrottleManager();
  }
  double GetTotalSeekCapacity() const { return rt_->GetTotalSeekCapacity(); }
  bool IsAgentStopping() const { return rt_->IsAgentStopping(); }
  std::shared_ptr<holders::Logger> Logger() const { return rt_->Logger(); }
  model::RunServices Services() const { return rt_->Services(); }
  // Always the second-version do-nothing client: first-generation components reach no
  // aggregator through it.
  std::shared_ptr<rpc::v2::Aggregator> AggregatorClientV2() const;

 private:
  ProcessRuntime* rt_;
};

}  // namespace fq::holders
