// The two report intervals the backend gives (initial and regular), followed through the
// "agent-self-configuration-changed" event. Readers take the current values when they schedule
// a report; nothing is pushed to them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "fq/model/backend.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/runtime_view.h"
#include "fq/runtime/logger.h"

namespace fq::metrics {

// What the configurator takes of the run: the bus it follows and the logger of its warnings.
struct ReportIntervalRuntime {
  std::shared_ptr<model::EventManager> event_manager;
  std::shared_ptr<runtime::Logger> logger;

  static ReportIntervalRuntime From(const model::RunServices& run) {
    return {run.event_manager, run.logger};
  }
};

class DefaultReportIntervalConfigurator final
    : public model::MetricReportIntervalConfigurator,
      public model::Subscriber,
      public std::enable_shared_from_this<DefaultReportIntervalConfigurator> {
 public:
  DefaultReportIntervalConfigurator(model::EventManager& events, runtime::Logger& logger);
  // Keeps the view's services for as long as it lives.
  explicit DefaultReportIntervalConfigurator(ReportIntervalRuntime runtime);

  std::string Name() const override { return "DefaultReportIntervalConfigurator"; }
  Duration InitialReportInterval() const override;
  Duration ReportInterval() const override;
  // Subscribes once; a failed subscription is logged and the configurator runs on.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  void ProcessEvent(const model::EventData& event) override;

  // Takes both intervals from the self-configuration's interval record, or, when any part of
  // it is missing, the recording interval from FQ_RECORDING_INTERVAL (60s by default).
  void SetIntervals(const model::AgentLogIngestResourcePayload* self_config);

 private:
  std::atomic<int32_t> is_running_{0};
  ReportIntervalRuntime runtime_;  // empty when built on references
  model::EventManager& event_manager_;
  runtime::Logger& logger_;
  std::atomic<int64_t> initial_report_interval_{0};
  std::atomic<int64_t> report_interval_{0};
};

// `events` and `logger` must outlive the configurator. Not started.
std::shared_ptr<DefaultReportIntervalConfigurator> NewDefaultReportIntervalConfigurator(
    model::EventManager& events, runtime::Logger& logger,
    const std::shared_ptr<model::AgentLogIngestResourcePayload>& self_config);
// The same on the run's view, whose services it keeps. Not started.
std::shared_ptr<DefaultReportIntervalConfigurator> NewDefaultReportIntervalConfigurator(
    const ReportIntervalRuntime& runtime,
    const std::shared_ptr<model::AgentLogIngestResourcePayload>& self_config);

}  // namespace fq::metrics
