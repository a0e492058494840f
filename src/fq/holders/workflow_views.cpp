#include "fq/holders/workflow_views.h"

#include "fq/ingest/runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/registry.h"

namespace fq::holders {

std::shared_ptr<workflow::RunViews> WorkflowViews(ProcessRuntime& holder,
                                                  const runtime::Vars& vars) {
  workflow::RunViewsConfig c;
  c.logger = holder.Logger();
  c.clock = &SystemClock();
  c.vars = vars;
  c.tag = holder.GetTag();
  c.agent_mode = holder.GetAgentMode();
  c.attributes = holder.GetAttributeProvider();
  c.events = holder.GetEventManager();
  c.health = holder.GetHealthManager();
  c.fq_client = holder.FQClient();
  c.aggregator_client = holder.GetAggregatorClient();
  c.rate_limits = holder.GetRateLimitProvider();
  c.report_interval = holder.GetReportIntervalConfigurator();
  c.process_registry = metrics::DefaultRegistry();
  ingest::RunHooks hooks;
  hooks.report_interval = c.report_interval;
  hooks.is_agent_stopping = [&holder] { return holder.IsAgentStopping(); };
  hooks.pusher = holder.FQPusher();
  c.ingest = ingest::RuntimeFrom(holder.Services(), std::move(hooks));
  c.metric_manager = ingest::MetricManagerRuntimeFrom(holder.FQPusher());
  c.grace_period = holder.GetGracePeriod();
  c.init_time = holder.InitTime();
  c.sentiment_words = holder.GetSentimentWords();
  c.onboarding = holder.GetOnboardingState();
  c.config_test = holder.GetRunningConfigTest();
  c.granular_incoming_metrics = holder.GetGranularIncomingMetricsEnabled();
  c.rule_metrics = metrics::promstats::RuleMetricsEnabled();
  c.router_process_metrics = RouterProcessingMetricsEnabled();
  c.onboarding_interval = holder.GetOnboardingSourceInterval();
  c.router_buffer_size = holder.GetRouterPerSrcBufferSize();
  c.capture_size = holder.GetCaptureSize();
  c.capture_byte_size = holder.GetCaptureByteSize();
  c.capture_duration = holder.GetCaptureDuration();
  c.soft_cpu_limit = holder.GetSoftCPULimit();
  return workflow::NewRunViews(std::move(c));
}

}  // namespace fq::holders
