// The run's component health manager: components register a reporter under their name when
// they start and deregister when they stop; one task asks every reporter for its health on a
// ticker, selects the components worth reporting, hands the entries to the health forwarder
// and emits "component-health-reported" with them. The backend narrows, widens, samples or
// re-times the reporting per cluster tag and host through the health report settings of the
// agent self-configuration ("agent-self-configuration-changed").
//
//   auto manager = health::NewManager(view, forwarder, {.Tag = tag, .Host = host});
//   if (!manager) return manager.error();
//   (*manager)->Start(ctx);
//   stop_register.AddBlocking(*manager);
//   (*manager)->RegisterTemporarily("safe_env_vars", std::make_shared<EnvVariableReporter>());
//
// Registration, deregistration and configuration changes only queue an operation (1000 at
// most); they never wait for a report, and after Stop they return at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/backoff.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::stats::health {

inline constexpr std::string_view kManagerName = "HealthManager";
// Operations that may wait for the manager's task.
inline constexpr size_t kOperationQueueSize = 1000;

// The fixed reporting schedule: InitialTicks reports InitialReportInterval apart, then one
// every ReportInterval, and every component at least once per ReportAllInterval.
struct ReportConfiguration {
  int InitialTicks = 8;
  Duration InitialReportInterval = std::chrono::seconds(15);
  Duration ReportInterval = std::chrono::seconds(60);
  Duration ReportAllInterval = std::chrono::seconds(3540);
};

// What the manager needs of its run.
class ManagerRuntime {
 public:
  virtual ~ManagerRuntime() = default;
  virtual std::shared_ptr<runtime::Logger> Logger() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
};

// A view of a logger and an event manager the caller already holds.
class FixedManagerRuntime final : public ManagerRuntime {
 public:
  FixedManagerRuntime(std::shared_ptr<runtime::Logger> logger,
                      std::shared_ptr<model::EventManager> events)
      : logger_(std::move(logger)), events_(std::move(events)) {}
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }

 private:
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> events_;
};

// The identity written into every entry, and the self-configuration known at creation.
struct ManagerSettings {
  // Every entry's properties carry "onboarding": true.
  bool IsOnboarding = false;
  std::string OrgID;
  std::string ConfigID;
  // Selects the cluster entry of the health report settings.
  std::string Tag;
  // Selects the host override and is matched against the allowed hosts.
  std::string Host;
  // Applied at once when given.
  std::shared_ptr<const model::AgentLogIngestResourcePayload> SelfConfiguration;
};

struct ManagerOptions {
  // Ticks, registration times, entry timestamps and the expiry of overrides.
  Clock* clock = &SystemClock();
  // The sampling draw; the per-thread default generator when empty.
  RandomSource random;
};
using ManagerOption = std::function<Result<void>(ManagerOptions&)>;
// `clock` must outlive the manager.
ManagerOption WithClock(Clock& clock);
ManagerOption WithRandomSource(RandomSource random);

class Manager : public model::HealthManager, public model::Subscriber {
 public:
  // "HealthManager".
  std::string Name() const override = 0;
  // Starts the reporting task once; later calls do nothing. A stopped manager stays stopped.
  Result<void> Start(const Context& ctx) override = 0;
  // Stops the task once, waiting for it at most until `deadline` is done (a report in progress
  // sees its forwarding context cancelled first). Later calls succeed at once.
  virtual Result<void> Stop(const Context& deadline) = 0;
  // The stop register's form: stops without a deadline of its own (the register waits only its
  // per-stopper time-out) and signals `done` once on every call.
  void Stop(runtime::StopCompletion done) override = 0;
  // The manager's own health: "ok" while it runs, "component" "health_manager", "running" and
  // "registered" (the number of registered components).
  virtual model::Health Health() = 0;
};

// Subscribes the manager to "agent-self-configuration-changed" (a failure is returned
// unchanged); the manager is not started. A null forwarder forwards nothing.
Result<std::shared_ptr<Manager>> NewManager(const ManagerRuntime& runtime,
                                            std::shared_ptr<model::HealthForwarder> forwarder,
                                            ManagerSettings settings,
                                            const std::vector<ManagerOption>& options = {});

}  // namespace fq::stats::health
