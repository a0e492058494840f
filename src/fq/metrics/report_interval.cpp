/*
 * Holds the initial and the regular report interval and keeps them in step with the agent's own
 * configuration. The factories set both before handing the object out, so the getters can be used
 * before Start. Start subscribes to configuration changes, ProcessEvent unpacks the payload and
 * SetIntervals stores the result, falling back to a default when the settings are absent. The
 * intervals are atomics, so they can be read while an event updates them.
 */
#include "fq/metrics/report_interval.h"

#include "fq/base/format.h"
#include "fq/model/core.h"

namespace fq::metrics {

DefaultReportIntervalConfigurator::DefaultReportIntervalConfigurator(model::EventManager& events,
                                                                     runtime::Logger& logger)
    : event_manager_(events), logger_(logger) {}

// runtime_ takes over the argument first and the other two are bound through it, so it must be
// declared before them. Both of its pointers must be non-null.
DefaultReportIntervalConfigurator::DefaultReportIntervalConfigurator(ReportIntervalRuntime runtime)
    : runtime_(std::move(runtime)),
      event_manager_(*runtime_.event_manager),
      logger_(*runtime_.logger) {}

// The object has to be owned by a shared_ptr, because Start passes shared_from_this to the event
// manager.
std::shared_ptr<DefaultReportIntervalConfigurator> NewDefaultReportIntervalConfigurator(
    model::EventManager& events, runtime::Logger& logger,
    const std::shared_ptr<model::AgentLogIngestResourcePayload>& self_config) {
  auto c = std::make_shared<DefaultReportIntervalConfigurator>(events, logger);
  c->SetIntervals(self_config.get());
  return c;
}

std::shared_ptr<DefaultReportIntervalConfigurator> NewDefaultReportIntervalConfigurator(
    const ReportIntervalRuntime& runtime,
    const std::shared_ptr<model::AgentLogIngestResourcePayload>& self_config) {
  auto c = std::make_shared<DefaultReportIntervalConfigurator>(runtime);
  c->SetIntervals(self_config.get());
  return c;
}

// The two intervals are loaded separately, so a reader that overlaps an update may see one new and
// one old value.
Duration DefaultReportIntervalConfigurator::InitialReportInterval() const {
  return Duration(initial_report_interval_.load());
}

Duration DefaultReportIntervalConfigurator::ReportInterval() const {
  return Duration(report_interval_.load());
}

Result<void> DefaultReportIntervalConfigurator::Start(const Context&) {
  int32_t idle = 0;
  // Only the change from 0 to 1 subscribes, so a repeated Start does not subscribe twice.
  if (!is_running_.compare_exchange_strong(idle, 1)) return Ok();
  // A failed subscription is only logged and Start still succeeds; the intervals then stay as last
  // set.
  if (auto r = event_manager_.Subscribe(model::kAgentSelfConfigurationChangedEvent, "",
                                        shared_from_this());
      !r) {
    logger_.Debug("%s could not subscribe to event: %s, err: %v", Name(),
                  model::kAgentSelfConfigurationChangedEvent, r.error());
  }
  logger_.Debug("%s started", Name());
  return Ok();
}

// The intervals keep their last values after the stop, and Start can subscribe again.
Result<void> DefaultReportIntervalConfigurator::Stop(const Context&) {
  int32_t on = 1;
  if (!is_running_.compare_exchange_strong(on, 0)) return Ok();
  event_manager_.Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
  logger_.Debug("%s stopped", Name());
  return Ok();
}

void DefaultReportIntervalConfigurator::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kAgentSelfConfigurationChangedEvent) return;
  using Payload = model::AgentLogIngestResourcePayload;
  // The payload may arrive as a shared pointer or as a plain value. A null shared pointer matches
  // neither form, so it ends in the debug line and leaves the intervals unchanged.
  if (const auto* ref = event.Payload.As<std::shared_ptr<Payload>>(); ref && *ref) {
    SetIntervals(ref->get());
    return;
  }
  if (const auto* value = event.Payload.As<Payload>()) {
    SetIntervals(value);
    return;
  }
  logger_.Debug(
      "%s received event:AgentSelfConfigurationChangedEvent with incompatible payload type. "
      "want: core.AgentLogIngestResourcePayload, got: %s",
      Name(), event.Payload.empty() ? std::string_view("<nil>") : event.Payload.TypeName());
}

void DefaultReportIntervalConfigurator::SetIntervals(
    const model::AgentLogIngestResourcePayload* self_config) {
  if (self_config != nullptr && self_config->MetricReportConf &&
      self_config->MetricReportConf->EssentialMetricReportIntervalConf) {
    const auto& conf = *self_config->MetricReportConf->EssentialMetricReportIntervalConf;
    initial_report_interval_.store(conf.InitialReportInterval.count());
    report_interval_.store(conf.ReportInterval.count());
    return;
  }
  // Without the interval settings both values become the same default. This holds for events too:
  // a configuration that lacks them replaces earlier intervals instead of keeping them.
  const Duration d =
      model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar,
                               runtime::env::ProcessVars(), logger_);
  initial_report_interval_.store(d.count());
  report_interval_.store(d.count());
}

}  // namespace fq::metrics
