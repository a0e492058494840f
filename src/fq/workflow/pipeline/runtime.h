// What the pipeline manager, the router and the pipe builders take from the run. The holders
// serve all of them from the process's runtime holder (holders/workflow_views.h); tests serve
// them from fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/runtime.h"
#include "fq/ingest/tailer.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/ratelimit/ratelimit.h"
#include "fq/metrics/registry.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/statprocessors/runtime.h"

namespace fq::rpc::v1 {
class Aggregator;
}  // namespace fq::rpc::v1

namespace fq::workflow::pipeline {

class RouterRuntime {
 public:
  virtual ~RouterRuntime() = default;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  virtual std::string GetTag() const = 0;
  // Where the incoming counters are registered (the process registry).
  virtual std::shared_ptr<metrics::R> ProcessRegistry() const = 0;
  // The processing-time histograms are made with it.
  virtual const metrics::histogram::HistogramRuntime& HistogramRuntime() const = 0;
  // FQ_ROUTER_PROCESS_METRICS_ENABLED is exactly "1" in the process environment.
  virtual bool RouterProcessMetricsEnabled() const = 0;
};

// The pipe builder and the rule builders.
class BuilderRuntime : public statprocessors::StatProcessorView {
 public:
  // The settings table (FQ_LOGPIPE_CHAN_SIZE, FQ_LOG_PIPE_MODE, FQ_LOG_BUFFER_SIZE, ...).
  virtual const runtime::Vars& Vars() const = 0;
  virtual std::string GetTag() const = 0;
  virtual bool GetGranularIncomingMetricsEnabled() const = 0;
  virtual std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator()
      const = 0;
  virtual int64_t GetCaptureSize() const = 0;
  virtual std::optional<Size> GetCaptureByteSize() const = 0;
  virtual std::optional<Duration> GetCaptureDuration() const = 0;
  virtual bool GetRunningConfigTest() const = 0;
  virtual bool GetOnboardingState() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const = 0;
  // Whether the Prometheus exposition reports rule metrics.
  virtual bool RuleMetricsEnabled() const = 0;
  // The cluster pipes' limiters and recorders are made with it.
  virtual const metrics::ratelimit::LimiterView& RateLimitRuntime() const = 0;
  virtual const ptypes::FilterTypeRegistry& FilterTypes() const = 0;
  virtual const ptypes::ProcessorRegistry& Processors() const = 0;
};

// The pipeline manager's own getters.
class ManagerRuntime {
 public:
  virtual ~ManagerRuntime() = default;
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual Duration GetOnboardingSourceInterval() const = 0;
  virtual bool GetOnboardingState() const = 0;
  virtual int64_t GetRouterPerSrcBufferSize() const = 0;
  virtual bool GetRunningConfigTest() const = 0;
  virtual std::string GetTag() const = 0;

  // Beside them, what every task of the manager uses.
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  virtual const runtime::Vars& Vars() const = 0;
  // The static limits of the onboarding clustering pipes; absent outside onboarding.
  virtual std::shared_ptr<model::RateLimitProvider> GetRateLimitProvider() const = 0;
  // Where the tailer gauges are registered (the process registry).
  virtual std::shared_ptr<metrics::R> ProcessRegistry() const = 0;
  // What the default tailer constructor hands the input factory, and the run's input types it
  // looks the source's type up in.
  virtual std::shared_ptr<const ingest::FactoryView> IngestRuntime() const = 0;
  virtual const ingest::TailerRegistry& TailerTypes() const = 0;
  virtual std::shared_ptr<const ingest::MetricManagerRuntime> MetricManagerRuntime() const = 0;
};

// The three views the manager hands on to its builder and router.
struct ManagerViews {
  std::shared_ptr<const ManagerRuntime> manager;
  std::shared_ptr<const BuilderRuntime> builder;
  std::shared_ptr<const RouterRuntime> router;
};

}  // namespace fq::workflow::pipeline
