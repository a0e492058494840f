// One set of the engine's runtime views over a fixed record of the run's services and settings:
// what the holders' adapter fills from the process holder at the start of a run, and what the
// component samples, tests and benchmarks fill with fakes.
//
//   RunViewsConfig conf;
//   conf.logger = logger;  conf.clock = &fake_clock;  conf.vars = vars;
//   auto views = NewRunViews(std::move(conf));
//   pipeline::Manager manager(views->Manager(), ingesters, nullptr, nullptr);
//   auto store = store::NewProvider(views->Store(), ...);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/data_size.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/ratelimit/ratelimit.h"
#include "fq/metrics/registry.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/contracts.h"
#include "fq/runtime/env.h"
#include "fq/workflow/pipeline/runtime.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/register.h"
#include "fq/workflow/statprocessors/runtime.h"
#include "fq/workflow/store/runtime.h"

namespace fq::workflow {

struct RunViewsConfig {
  std::shared_ptr<runtime::Logger> logger;  // a default logger when absent
  Clock* clock = &SystemClock();            // not owned
  runtime::Vars vars;                       // the settings table
  std::string tag;
  model::AgentMode agent_mode = std::string(model::kAgentModeStandalone);
  std::shared_ptr<model::AttributeProvider> attributes;
  std::shared_ptr<model::EventManager> events;   // the no-op manager when absent
  std::shared_ptr<model::HealthManager> health;  // the no-op manager when absent
  std::shared_ptr<model::AdminClient> fq_client;
  std::shared_ptr<rpc::v1::Aggregator> aggregator_client;
  std::shared_ptr<model::RateLimitProvider> rate_limits;
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval;
  std::shared_ptr<metrics::R> process_registry;  // a registry of its own when absent
  std::shared_ptr<const ingest::FactoryView> ingest;
  std::shared_ptr<const ingest::MetricManagerRuntime> metric_manager;
  Duration grace_period{0};
  WallTime init_time{};
  model::SentimentWords sentiment_words;
  bool onboarding = false;
  bool config_test = false;
  bool granular_incoming_metrics = false;
  bool rule_metrics = false;
  bool router_process_metrics = false;
  Duration onboarding_interval = std::chrono::seconds(10);
  int64_t router_buffer_size = 1000;
  int64_t capture_size = 0;
  std::optional<Size> capture_byte_size;
  std::optional<Duration> capture_duration;
  double soft_cpu_limit = 0;
  std::function<int32_t()> cpu_usage;  // the process's self CPU tracker when absent
  // The statistics exposition; the process's server when the functions are absent.
  std::optional<bool> prom_enabled;
  std::function<void(std::string_view, metrics::exp::PromFunc)> publish_prom;
  std::function<void(std::string_view)> unpublish_prom;
  // The processor tables; when absent, the views fill tables of their own with every row
  // (workflow::Register), built on `rows`.
  const ptypes::FilterTypeRegistry* filter_types = nullptr;
  const ptypes::ProcessorRegistry* processors = nullptr;
  RowRuntimes rows;
  // The input types the pipeline manager makes its inputs of; when absent, the views fill a
  // table of their own (ingest::Register).
  const ingest::TailerRegistry* tailers = nullptr;
};

class RunViews {
 public:
  virtual ~RunViews() = default;
  // The three views the pipeline manager takes; they keep these views alive.
  virtual pipeline::ManagerViews Manager() const = 0;
  virtual std::shared_ptr<const store::StoreView> Store() const = 0;
  virtual std::shared_ptr<const statprocessors::StatProcessorView> Stats() const = 0;
  virtual const RunViewsConfig& Config() const = 0;
};

std::shared_ptr<RunViews> NewRunViews(RunViewsConfig config);

}  // namespace fq::workflow
