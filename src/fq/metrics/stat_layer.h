// The named HTTP client's statistics layer: counts one client's exchanges, failures, status
// codes and error kinds as agent counters, measures response latency in a layered histogram
// and reports the counts as the client's health. It lives with the metric instruments it
// builds; the client keeps only its slot and the stop hook.
//
//   auto client = net::Client::NewClient({"datadog"}, base,
//                                        {metrics::WithStat(health_mgr, runtime)});
//   ...
//   client->Stop();  // deregisters the layer from the health manager, then stops it
#pragma once

#include <memory>

#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/registry.h"
#include "fq/model/health.h"
#include "fq/net/client.h"

namespace fq::metrics {

// Distinct error-kind counters one client keeps; further kinds count under "other" (error
// texts come from outside, so their variety has no bound of its own).
inline constexpr size_t kMaxErrorKinds = 50;

// The run as the layer sees it where a client has only the run's tag, health manager, logger
// and clock: the histogram's history preload and remote layers have nothing to talk to.
class StandaloneStatRuntime final : public histogram::HistogramRuntime {
 public:
  StandaloneStatRuntime(std::string tag, std::shared_ptr<model::HealthManager> health,
                        std::shared_ptr<runtime::Logger> logger, Clock* clock);
  ~StandaloneStatRuntime() override;
  std::string GetTag() const override { return tag_; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return admin_; }
  model::AgentMode GetAgentMode() const override;
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return attributes_;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return health_; }
  bool GetRunningConfigTest() const override { return false; }
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  Clock& GetClock() const override { return *clock_; }

 private:
  std::string tag_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock* clock_;
  std::shared_ptr<model::AdminClient> admin_;
  std::shared_ptr<model::AttributeProvider> attributes_;
  std::shared_ptr<model::EventManager> events_;
};

// Installs the layer on the client's current transport and registers it with `health_mgr`
// under the client's name. The counters go to `registry`; `runtime` (the agent's tag, and the
// latency histogram's view) must outlive the client.
net::Option WithStat(std::shared_ptr<model::HealthManager> health_mgr,
                     const histogram::HistogramRuntime& runtime,
                     std::shared_ptr<R> registry = DefaultRegistry());

// The error kind of a failed exchange: "timeout" for a time-out, else the text with every run
// of characters other than ASCII letters and digits made "_", lower-cased.
std::string ErrorKey(const Error& err);

}  // namespace fq::metrics
