// The workflow's periodic reporters: the observation reporter pushes what the store queued and
// turns the store's alerts into notifications and anomaly captures.
//
//   auto r = reporters::NewObservationReporter(rt, "wf", pusher, notifier, rule_contexts, store);
//   r->Start(ctx);  ...  r->Stop(deadline);
#pragma once

#include <atomic>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/task.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/model/backend_services.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/notifier.h"
#include "fq/model/pusher.h"
#include "fq/model/records.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::store {
class RuleContextLogProvider;
}  // namespace fq::workflow::store

namespace fq::workflow::reporters {

// What the reporters take from the run.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  virtual std::string GetTag() const = 0;
  virtual std::string Host() const = 0;
  // The backend client; absent while the backend is disabled.
  virtual std::shared_ptr<model::AdminClient> FQClient() const = 0;
  // "" reads as standalone.
  virtual model::AgentMode GetAgentMode() const = 0;
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
  virtual model::CaptureFlushCustom GetCaptureFlushCustom() const = 0;
  virtual model::DataPreferences GetDataPreferences() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual bool GetRunningConfigTest() const = 0;
  // Captures centred on the anomaly: a second capture follows one capture duration later.
  virtual bool GetAnomalyCaptureCentered() const = 0;
  virtual std::optional<Duration> GetCaptureDuration() const = 0;
  // The backend pusher; a no-op pusher while the backend is disabled.
  virtual std::shared_ptr<model::InternalPusher> FQPusher() const = 0;
};
using RuntimePtr = std::shared_ptr<const Runtime>;

struct StaticRuntimeConfig {
  std::shared_ptr<runtime::Logger> logger{};  // the process's default logger when absent
  Clock* clock = nullptr;                     // the system clock when absent; not owned
  std::string tag{};
  std::string host{};  // the machine's host name when empty
  std::shared_ptr<model::AdminClient> fq_client{};
  model::AgentMode agent_mode{};
  std::shared_ptr<model::AttributeProvider> attributes{};  // a do-nothing provider when absent
  model::CaptureFlushCustom capture_flush_custom{};
  model::DataPreferences data_preferences{};
  std::shared_ptr<model::EventManager> events{};   // a do-nothing bus when absent
  std::shared_ptr<model::HealthManager> health{};  // a do-nothing manager when absent
  bool config_test = false;
  bool capture_centered = false;
  std::optional<Duration> capture_duration{};
  std::shared_ptr<model::InternalPusher> fq_pusher{};
};
RuntimePtr NewStaticRuntime(StaticRuntimeConfig conf);

// Makes anomaly-capture identifiers.
class FqacIDGenerator {
 public:
  virtual ~FqacIDGenerator() = default;
  virtual std::string Generate() = 0;
};
// Six decimal digits from the system's random source.
class DefaultFqacIDGenerator final : public FqacIDGenerator {
 public:
  std::string Generate() override;
};

// "%s-ObservationReporter": every 5 s (2 s in a configuration test) pushes what the store queued
// as one batch; takes the store's alerts one at a time, notifies them ("Anomaly Detected.") and
// pushes an anomaly capture ("fqac") of the source's context lines, and, with centred captures,
// a second one a capture duration later. Stop runs one last reporting cycle (within its
// deadline) so nothing queued since the last cycle is lost; waiting second captures end
// without pushing.
class ObservationReporter final : public Component,
                                  public std::enable_shared_from_this<ObservationReporter> {
 public:
  ObservationReporter(RuntimePtr rt, std::string wf_name, std::shared_ptr<model::Pusher> pusher,
                      std::shared_ptr<model::Notifier> notifier,
                      std::shared_ptr<store::RuleContextLogProvider> rule_contexts,
                      std::shared_ptr<ptypes::output::MetricProvider> provider,
                      std::shared_ptr<FqacIDGenerator> ids = nullptr);
  ~ObservationReporter() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  Duration ReportingInterval() const { return interval_; }
  // Why the reporter could not be made (its counter); NewObservationReporter reports it.
  const std::optional<fq::Error>& InitError() const { return init_error_; }

 private:
  void RunReporting(const Context& stop);
  void RunAlerting(const Context& stop);
  void ReportCycle();
  void HandleAlert(const metrics::Alert& alert);
  void PushCapture(const std::string& id, const metrics::Metric& metric,
                   const std::map<std::string, std::string>& tags,
                   const model::ObservationAttributes& attrs);
  void PushBatch(const model::Observations& batch);

  const RuntimePtr rt_;
  const std::string wf_name_;
  const std::string name_;
  const std::shared_ptr<model::Pusher> pusher_;
  const std::shared_ptr<model::Notifier> notifier_;
  const std::shared_ptr<store::RuleContextLogProvider> rule_contexts_;
  const std::shared_ptr<ptypes::output::MetricProvider> provider_;
  const std::shared_ptr<FqacIDGenerator> ids_;
  const std::shared_ptr<model::AttributeProvider> attrs_;
  const std::shared_ptr<model::HealthManager> health_;
  const Duration interval_;
  std::shared_ptr<metrics::Counter> obs_count_;
  std::optional<fq::Error> init_error_;

  std::atomic<int64_t> alerts_triggered_{0};
  std::atomic<int64_t> alerts_suppressed_{0};
  std::atomic<int> state_{0};  // 0 made, 1 running, 2 stopped
  std::mutex cycle_mu_;        // one reporting cycle at a time
  CancelFunc stop_reporting_, stop_alerting_;
  // Ends the waiting second captures when the alerting task ends.
  Context alerting_done_ = Background();
  CancelFunc end_alerting_;
  Task reporting_, alerting_;
  struct Delayed {
    Task task;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex delayed_mu_;
  std::vector<Delayed> delayed_;
};

Result<std::shared_ptr<ObservationReporter>> NewObservationReporter(
    RuntimePtr rt, std::string_view wf_name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<model::Notifier> notifier,
    std::shared_ptr<store::RuleContextLogProvider> rule_contexts,
    std::shared_ptr<ptypes::output::MetricProvider> provider);

}  // namespace fq::workflow::reporters
