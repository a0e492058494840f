// What the workflow rule processors take from the run: the frame's logger, clock, tag and host,
// the histogram runtime their histograms are built on, the agent mode, the event, health and
// aggregator services, and the run's flags.
//
// The rows of the built-in processor table read the process's rule runtime at build time; the
// process holder installs its adapter when a run starts (holders/workflow_views.cpp), tests build
// processors on their own runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/pipeline_def.h"
#include "fq/runtime/env.h"
#include "fq/workflow/frame/frame.h"
#include "fq/workflow/rules/send_queue.h"

namespace fq::rpc::v1 {
class Aggregator;
}  // namespace fq::rpc::v1

namespace fq::workflow::rules {

// One histogram as a generator asks for it. `option_names` names each option in its order
// ("custom_attrs", "tag_and_logical_source", "reporting_in_prometheus", "src_id",
// "stat_agg_meta", "remote_aggregator_disabled"), so a recording runtime can check them.
struct HistogramRequest {
  std::string name;
  std::vector<metrics::histogram::LayerDef> defs;
  std::shared_ptr<metrics::histogram::StatCollector> collector;
  std::vector<metrics::histogram::Option> options;
  std::vector<std::string> option_names;
};

class RuleView : public frame::LogProcessorView {
 public:
  // The view the histograms of the rules run on; lives as long as the runtime.
  virtual const metrics::histogram::HistogramRuntime& HistogramRuntime() const = 0;
  // "" reads as standalone.
  virtual model::AgentMode GetAgentMode() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const = 0;
  virtual bool GetRunningConfigTest() const = 0;
  virtual bool GetOnboardingState() const = 0;
  virtual bool GetGranularIncomingMetricsEnabled() const = 0;
  // The agent-wide anomaly settings: confidence period, tolerance, skip empty intervals, only
  // report non-zero, coefficient.
  virtual model::AnomalySettings AnomalyDefaults() const = 0;
  // The settings table the rules read their switches from; the process environment unless a
  // runtime fixes one.
  virtual runtime::Vars Settings() const;
  // Builds one histogram on HistogramRuntime(); a test runtime may record the request instead.
  virtual Result<std::shared_ptr<metrics::histogram::Histogram>> BuildHistogram(
      HistogramRequest request) const;
  // The queue a processor-mode rule sends to the aggregator through ("async_sender." +
  // `user_name`, its health registered with `health`); the agent's retry queue on GetClock().
  virtual std::unique_ptr<SendQueueCore> NewSendQueue(std::string user_name,
                                                      std::shared_ptr<model::HealthManager> health,
                                                      Duration max_retry_time,
                                                      QueueSend send) const;
};

using RuntimePtr = std::shared_ptr<const RuleView>;

// A runtime over fixed services; what tests, samples and a run without a holder use.
struct StaticRuntimeConfig {
  std::shared_ptr<runtime::Logger> logger{};  // the process's default logger when absent
  Clock* clock = nullptr;                     // the system clock when absent; not owned
  std::string tag{};
  std::string host{};  // the machine's host name when empty
  model::AgentMode agent_mode{};
  std::shared_ptr<model::EventManager> events{};  // a do-nothing bus when absent
  std::shared_ptr<model::HealthManager> health{};
  std::shared_ptr<rpc::v1::Aggregator> aggregator{};
  std::shared_ptr<model::AdminClient> fq_client{};
  std::shared_ptr<model::AttributeProvider> attributes{};
  bool config_test = false;
  bool onboarding = false;
  bool granular_incoming = false;
  model::AnomalySettings anomaly{};
  std::optional<runtime::Vars> vars{};  // the process environment when absent
};
RuntimePtr NewStaticRuntime(StaticRuntimeConfig conf);

}  // namespace fq::workflow::rules
