/*
 * Turns one RunViewsConfig into the separate runtime interfaces that the pipeline manager,
 * builder, router, limiters, histograms and store ask for. NewRunViews fills in absent services,
 * Shared keeps the finished record and makes missing type tables, and small adapters answer by
 * reading that record through a const reference. Views owns the record and the adapters together,
 * and the pointers it hands out share ownership of the whole set. The record is not written after
 * construction, so the adapters need no lock, and a changed setting such as the onboarding flag
 * takes a new set of views.
 */
#include "fq/workflow/views.h"

#include "fq/ingest/register.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/noop.h"
#include "fq/stats/self_cpu.h"

namespace fq::workflow {

namespace {

// The record the adapters read, plus the tables made when the caller brought none. After the
// constructor the three table pointers in `c` are non-null, which the adapters rely on when they
// dereference them.
struct Shared {
  explicit Shared(RunViewsConfig config) : c(std::move(config)) {
    if (!c.tailers) {
      own_tailers = ingest::NewTailerRegistry();
      // A failed registration is logged and construction goes on, so the views then work with
      // whatever the table holds. The logger test matters only for a Shared built without
      // NewRunViews, which always sets one.
      if (auto r = ingest::Register(*own_tailers); !r && c.logger) {
        c.logger->Error("Failed to fill the input type table, err: %v", r.error());
      }
      c.tailers = own_tailers.get();
    }
    // Both tables have to be supplied to skip this step, because Register takes the two together.
    // With `processors` given and `filter_types` null, both own tables are built, but just
    // `filter_types` is redirected below and the caller's processors stay in use.
    if (c.filter_types && c.processors) return;
    own_filters = ptypes::NewFilterTypeRegistry();
    own_processors = ptypes::NewProcessorRegistry();
    (void)Register(*own_filters, *own_processors, c.rows);
    if (!c.filter_types) c.filter_types = own_filters.get();
    if (!c.processors) c.processors = own_processors.get();
  }
  // `c` refers to its tables by raw pointer. A table the caller supplied is borrowed and must
  // outlive the views, while one made here lives in the owners below, which stay null when they
  // were not needed.
  RunViewsConfig c;
  std::unique_ptr<ptypes::FilterTypeRegistry> own_filters;
  std::unique_ptr<ptypes::ProcessorRegistry> own_processors;
  std::unique_ptr<ingest::TailerRegistry> own_tailers;
};

class HistRt final : public metrics::histogram::HistogramRuntime {
 public:
  explicit HistRt(const Shared& s) : s_(s) {}
  std::string GetTag() const override { return s_.c.tag; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return s_.c.fq_client; }
  model::AgentMode GetAgentMode() const override { return s_.c.agent_mode; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return s_.c.attributes;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return s_.c.events; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return s_.c.health; }
  bool GetRunningConfigTest() const override { return s_.c.config_test; }
  std::shared_ptr<runtime::Logger> Logger() const override { return s_.c.logger; }
  // Dereferenced without a test, here and in the other adapters, as is the logger where a
  // reference is returned. NewRunViews guarantees that both are set.
  Clock& GetClock() const override { return *s_.c.clock; }

 private:
  const Shared& s_;
};

class RateRt final : public metrics::ratelimit::LimiterView {
 public:
  explicit RateRt(const Shared& s) : s_(s) {}
  std::string GetTag() const override { return s_.c.tag; }
  runtime::Logger& Logger() const override { return *s_.c.logger; }
  Clock& GetClock() const override { return *s_.c.clock; }
  std::shared_ptr<metrics::R> Registry() const override { return s_.c.process_registry; }
  bool IsOnboarding() const override { return s_.c.onboarding; }
  // A borrowed pointer, null when the run has no provider. It stays valid as long as the views do,
  // whereas the manager's view hands out shared ownership of the same provider.
  model::RateLimitProvider* GetRateLimitProvider() const override { return s_.c.rate_limits.get(); }
  double SoftCPULimit() const override { return s_.c.soft_cpu_limit; }
  // The run's reading when it gives one, else the process's tracker, measuring while some CPU
  // limiter is subscribed.
  int32_t CPUUsage() const override {
    return s_.c.cpu_usage ? s_.c.cpu_usage() : stats::ProcessSelfCPUTracker().CPUPercentage();
  }
  // Subscribing and unsubscribing test the same condition as the reading above. Since `cpu_usage`
  // cannot change once the views exist, a subscription made on the process's tracker is also
  // withdrawn there, and a run with its own reading leaves the tracker alone.
  void SubscribeCPU(const std::string& component) const override {
    if (!s_.c.cpu_usage) stats::ProcessSelfCPUTracker().Subscribe(component);
  }
  void UnsubscribeCPU(const std::string& component) const override {
    if (!s_.c.cpu_usage) stats::ProcessSelfCPUTracker().Unsubscribe(component);
  }

 private:
  const Shared& s_;
};

// Also serves as the statistic processors' view, see Views::Stats. It passes on the same histogram
// view as the router's adapter, so both see one tag, clock and event manager.
class BuilderRt final : public pipeline::BuilderRuntime {
 public:
  BuilderRt(const Shared& s, const HistRt& h, const RateRt& r) : s_(s), h_(h), r_(r) {}
  runtime::Logger& Logger() const override { return *s_.c.logger; }
  Clock& GetClock() const override { return *s_.c.clock; }
  const metrics::histogram::HistogramRuntime& HistogramRuntime() const override { return h_; }
  Duration GetGracePeriod() const override { return s_.c.grace_period; }
  WallTime InitTime() const override { return s_.c.init_time; }
  model::AgentMode GetAgentMode() const override { return s_.c.agent_mode; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return s_.c.attributes;
  }
  const runtime::Vars& Vars() const override { return s_.c.vars; }
  std::string GetTag() const override { return s_.c.tag; }
  bool GetGranularIncomingMetricsEnabled() const override { return s_.c.granular_incoming_metrics; }
  std::shared_ptr<model::MetricReportIntervalConfigurator> GetReportIntervalConfigurator()
      const override {
    return s_.c.report_interval;
  }
  int64_t GetCaptureSize() const override { return s_.c.capture_size; }
  std::optional<Size> GetCaptureByteSize() const override { return s_.c.capture_byte_size; }
  std::optional<Duration> GetCaptureDuration() const override { return s_.c.capture_duration; }
  bool GetRunningConfigTest() const override { return s_.c.config_test; }
  bool GetOnboardingState() const override { return s_.c.onboarding; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return s_.c.events; }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    return s_.c.aggregator_client;
  }
  bool RuleMetricsEnabled() const override { return s_.c.rule_metrics; }
  const metrics::ratelimit::LimiterView& RateLimitRuntime() const override { return r_; }
  const ptypes::FilterTypeRegistry& FilterTypes() const override {
    return *s_.c.filter_types;
  }
  const ptypes::ProcessorRegistry& Processors() const override {
    return *s_.c.processors;
  }

 private:
  const Shared& s_;
  const HistRt& h_;
  const RateRt& r_;
};

class StoreRt final : public store::StoreView {
 public:
  explicit StoreRt(const Shared& s) : s_(s) {}
  runtime::Logger& Logger() const override { return *s_.c.logger; }
  Clock& GetClock() const override { return *s_.c.clock; }
  const runtime::Vars& Vars() const override { return s_.c.vars; }
  std::string GetTag() const override { return s_.c.tag; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return s_.c.attributes;
  }
  model::AgentMode GetAgentMode() const override { return s_.c.agent_mode; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return s_.c.events; }
  model::SentimentWords GetSentimentWords() const override { return s_.c.sentiment_words; }
  bool GetOnboardingState() const override { return s_.c.onboarding; }
  bool PromEnabled() const override {
    // Three cases: a set value wins, even `false` while the process's server is running, and an
    // unset one asks the server anew on each call.
    return s_.c.prom_enabled ? *s_.c.prom_enabled : metrics::exp::Enabled();
  }
  // Whether the exposition runs is not checked here, so callers ask PromEnabled first. This hook
  // and the one for withdrawing fall back independently: a config must set both or neither for a
  // name to be withdrawn from the place it was published to.
  void PublishProm(std::string_view name, metrics::exp::PromFunc fn) const override {
    if (s_.c.publish_prom)
      s_.c.publish_prom(name, std::move(fn));
    else
      metrics::exp::PublishProm(name, std::move(fn));
  }
  void UnPublishProm(std::string_view name) const override {
    if (s_.c.unpublish_prom)
      s_.c.unpublish_prom(name);
    else
      metrics::exp::UnPublishProm(name);
  }

 private:
  const Shared& s_;
};

class RouterRt final : public pipeline::RouterRuntime {
 public:
  RouterRt(const Shared& s, const HistRt& h) : s_(s), h_(h) {}
  runtime::Logger& Logger() const override { return *s_.c.logger; }
  Clock& GetClock() const override { return *s_.c.clock; }
  std::string GetTag() const override { return s_.c.tag; }
  std::shared_ptr<metrics::R> ProcessRegistry() const override { return s_.c.process_registry; }
  const metrics::histogram::HistogramRuntime& HistogramRuntime() const override { return h_; }
  bool RouterProcessMetricsEnabled() const override { return s_.c.router_process_metrics; }

 private:
  const Shared& s_;
  const HistRt& h_;
};

class ManagerRt final : public pipeline::ManagerRuntime {
 public:
  explicit ManagerRt(const Shared& s) : s_(s) {}
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return s_.c.attributes;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return s_.c.events; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return s_.c.health; }
  Duration GetOnboardingSourceInterval() const override { return s_.c.onboarding_interval; }
  bool GetOnboardingState() const override { return s_.c.onboarding; }
  int64_t GetRouterPerSrcBufferSize() const override { return s_.c.router_buffer_size; }
  bool GetRunningConfigTest() const override { return s_.c.config_test; }
  std::string GetTag() const override { return s_.c.tag; }
  runtime::Logger& Logger() const override { return *s_.c.logger; }
  Clock& GetClock() const override { return *s_.c.clock; }
  const runtime::Vars& Vars() const override { return s_.c.vars; }
  std::shared_ptr<model::RateLimitProvider> GetRateLimitProvider() const override {
    return s_.c.rate_limits;
  }
  std::shared_ptr<metrics::R> ProcessRegistry() const override { return s_.c.process_registry; }
  std::shared_ptr<const ingest::FactoryView> IngestRuntime() const override { return s_.c.ingest; }
  const ingest::TailerRegistry& TailerTypes() const override { return *s_.c.tailers; }
  std::shared_ptr<const ingest::MetricManagerRuntime> MetricManagerRuntime() const override {
    return s_.c.metric_manager;
  }

 private:
  const Shared& s_;
};

// The adapters hold references into this very object, so it must stay where it was built. It also
// has to be owned by a shared_ptr, as NewRunViews arranges, because shared_from_this throws
// std::bad_weak_ptr otherwise.
class Views final : public RunViews, public std::enable_shared_from_this<Views> {
 public:
  explicit Views(RunViewsConfig c)
      : shared_(std::move(c)),
        hist_(shared_),
        rate_(shared_),
        builder_(shared_, hist_, rate_),
        store_(shared_),
        router_(shared_, hist_),
        manager_(shared_) {}

  pipeline::ManagerViews Manager() const override {
    // The aliasing constructor makes each pointer address a member while counting as an owner of
    // the whole Views. A manager that keeps just one of the three therefore still keeps the
    // record, the tables and the other adapters alive.
    auto self = shared_from_this();
    return {std::shared_ptr<const pipeline::ManagerRuntime>(self, &manager_),
            std::shared_ptr<const pipeline::BuilderRuntime>(self, &builder_),
            std::shared_ptr<const pipeline::RouterRuntime>(self, &router_)};
  }
  std::shared_ptr<const store::StoreView> Store() const override {
    return std::shared_ptr<const store::StoreView>(shared_from_this(), &store_);
  }
  std::shared_ptr<const statprocessors::StatProcessorView> Stats() const override {
    return std::shared_ptr<const statprocessors::StatProcessorView>(shared_from_this(), &builder_);
  }
  // Returns the completed record, defaults and table pointers included. The reference does not
  // extend the views' life, and a copy still points at tables that may belong to these views, so
  // it must not outlive them.
  const RunViewsConfig& Config() const override { return shared_.c; }

 private:
  // Declared first so that it is destroyed last, after the adapters that refer to it.
  Shared shared_;
  HistRt hist_;
  RateRt rate_;
  BuilderRt builder_;
  StoreRt store_;
  RouterRt router_;
  ManagerRt manager_;
};

}  // namespace

std::shared_ptr<RunViews> NewRunViews(RunViewsConfig config) {
  // The logger and clock come first because the process registry below is built from both.
  // Services without a default here, such as the attributes or the rate limits, stay null and the
  // views return them as null.
  if (!config.logger) config.logger = std::shared_ptr<runtime::Logger>(runtime::NewDefaultLogger());
  if (!config.clock) config.clock = &SystemClock();
  if (!config.events) config.events = std::make_shared<model::NoOpEventMgr>();
  if (!config.health) config.health = model::NoOpHealthManager();
  if (!config.process_registry)
    config.process_registry =
        std::make_shared<metrics::R>("workflow", *config.logger, *config.clock);
  return std::make_shared<Views>(std::move(config));
}

}  // namespace fq::workflow
