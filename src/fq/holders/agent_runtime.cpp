/*
 * Builds, configures and hands out the services and settings that one graph run shares. The
 * constructor puts defaults in place, the chained With options overwrite them without locking, and
 * after the holder is shared changes go through the Set methods, which take mu_. Reads follow the
 * same split: a member that a Set method writes is read under mu_, and the others are read bare,
 * which is sound as long as assembly ends before other threads see the holder. GraphServices and
 * ArchiveRuntime both start from Services, so the views they return rest on the same logger,
 * managers and settings object.
 */
#include "fq/holders/agent_runtime.h"

#include "fq/codec/record.h"
#include "fq/holders/shared_noop.h"
#include "fq/model/core.h"
#include "fq/model/noop.h"
#include "fq/runtime/env.h"

namespace fq::holders {
namespace {

// Makes a new configurator on each call, with the interval worked out at that moment, so the
// constructor and a later null option can end up with different intervals.
std::shared_ptr<model::MetricReportIntervalConfigurator> RecordingIntervalConfigurator() {
  return std::make_shared<model::NoOpReportIntervalConfigurator>(
      model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar));
}

// U is separate from T so that a fallback of a derived do-nothing type converts to a pointer to
// the interface. The fallback is an ordinary argument, so it is evaluated even when `given` is
// set; use this only where obtaining the fallback costs little and has no side effects.
template <class T, class U>
std::shared_ptr<T> OrDefault(std::shared_ptr<T> given, std::shared_ptr<U> fallback) {
  return given ? std::move(given) : std::shared_ptr<T>(std::move(fallback));
}

}  // namespace

// Prints the shared settings first, then reopens that record and adds this type's own three
// fields, so the result reads as one record. For example, a shared part ending in "X:1}" becomes
// "X:1 ItemBufferFlushInterval:... ItemBufferMaxByteLimit:... ItemSchema:...}" with the plus flag.
void AgentConfig::GoFormat(std::string& out, const FormatSpec& spec) const {
  // The cast picks the base subobject, because the descriptor knows only the fields of
  // RunSettings; a field added to AgentConfig has to be appended by hand in both branches below.
  codec::DescriptorOf<model::RunSettings>().Print(out, spec,
                                                  static_cast<const model::RunSettings*>(this));
  // Drops the closing brace so the next fields land inside the record; both branches put it back
  // at their end. The empty check matters because back() on an empty string is undefined.
  if (!out.empty() && out.back() == '}') out.pop_back();
  if (spec.plus) {
    AppendF(out, " ItemBufferFlushInterval:%v ItemBufferMaxByteLimit:%d ItemSchema:%s}",
            ItemBufferFlushInterval, ItemBufferMaxByteLimit, ItemSchema);
  } else {
    AppendF(out, " %v %d %s}", ItemBufferFlushInterval, ItemBufferMaxByteLimit, ItemSchema);
  }
}

// The settings are moved out of `conf`, so the body must read them through conf_. They live behind
// a shared pointer so that Services and SharedSettings can refer to the same object as the holder.
AgentRuntime::AgentRuntime(Config conf) : conf_(std::make_shared<Config>(std::move(conf))) {
  std::vector<item::FactoryOption> factory_options;
  // An empty schema adds no option, which leaves the factory with the schema name passed as its
  // first argument.
  if (!conf_->ItemSchema.empty()) factory_options.push_back(item::WithSchema(conf_->ItemSchema));
  init_time_ = std::chrono::system_clock::now();
  logger_ = NewDefaultLogger();
  report_interval_configurator_ = RecordingIntervalConfigurator();
  item_factory_ = item::NewFactory(std::string(item::kSchemaFQ), factory_options);

  // The compactor client, rate-limit provider and leader engine are not set here, so their getters
  // return null until one is supplied and callers have to check.
  fq_pusher_ = SharedNoOp<NoOpFQPusherV3>();
  admin_cl_ = SharedNoOp<model::NoOpAdminClient>();
  agg_cl_ = SharedNoOp<rpc::v2::NoOpAggClient>();
  event_mgr_ = SharedNoOpEventMgr();
  diagnostic_mgr_ = SharedNoOp<graph::diagnostic::NoOpManager>();
  health_mgr_ = model::NoOpHealthManager();
  node_spec_mgr_ = SharedNoOp<graph::nodespec::NoOpManager>();
  attr_provider_ = SharedNoOp<model::NoOpAttributeProvider>();
  pod_listener_ = SharedNoOp<model::NoOpPodListener>();
  pod_counter_ = SharedNoOp<model::NoOpPodCounter>();
  self_configuration_loader_ = SharedNoOp<model::NoOpSelfConfigurationLoader>();
  throttle_manager_ = SharedNoOp<model::NoOpThrottleManager>();
}

AgentRuntime& AgentRuntime::WithFqPusher(std::shared_ptr<output::BackendPusher> pusher) {
  fq_pusher_ = OrDefault(std::move(pusher), SharedNoOp<NoOpFQPusherV3>());
  return *this;
}
AgentRuntime& AgentRuntime::WithAdminClient(std::shared_ptr<model::AdminClient> client) {
  admin_cl_ = OrDefault(std::move(client), SharedNoOp<model::NoOpAdminClient>());
  return *this;
}
AgentRuntime& AgentRuntime::WithAggregatorClientV2(std::shared_ptr<rpc::v2::Aggregator> client) {
  agg_cl_ = OrDefault(std::move(client), SharedNoOp<rpc::v2::NoOpAggClient>());
  return *this;
}
// Stored as given: a null client stays null, since there is no do-nothing form to fall back on.
// WithRateLimiter behaves the same way.
AgentRuntime& AgentRuntime::WithCompactorClient(std::shared_ptr<model::ICompactorClient> client) {
  compactor_cl_ = std::move(client);
  return *this;
}
AgentRuntime& AgentRuntime::WithEventManager(std::shared_ptr<model::EventManager> manager) {
  event_mgr_ = OrDefault(std::move(manager), SharedNoOpEventMgr());
  return *this;
}
AgentRuntime& AgentRuntime::WithRateLimiter(std::shared_ptr<model::RateLimitProvider> provider) {
  rate_limit_provider_ = std::move(provider);
  return *this;
}
AgentRuntime& AgentRuntime::WithPodListener(std::shared_ptr<model::PodListener> listener) {
  pod_listener_ = OrDefault(std::move(listener), SharedNoOp<model::NoOpPodListener>());
  return *this;
}
AgentRuntime& AgentRuntime::WithSelfConfigurationLoader(
    std::shared_ptr<model::SelfConfigurationLoader> loader) {
  self_configuration_loader_ =
      OrDefault(std::move(loader), SharedNoOp<model::NoOpSelfConfigurationLoader>());
  return *this;
}
AgentRuntime& AgentRuntime::WithPodCounter(std::shared_ptr<model::PodCounter> counter) {
  pod_counter_ = OrDefault(std::move(counter), SharedNoOp<model::NoOpPodCounter>());
  return *this;
}
AgentRuntime& AgentRuntime::WithDiagnosticManager(
    std::shared_ptr<graph::diagnostic::Manager> manager) {
  diagnostic_mgr_ = OrDefault(std::move(manager), SharedNoOp<graph::diagnostic::NoOpManager>());
  return *this;
}
AgentRuntime& AgentRuntime::WithHealthManager(std::shared_ptr<model::HealthManager> manager) {
  health_mgr_ = OrDefault(std::move(manager), model::NoOpHealthManager());
  return *this;
}
AgentRuntime& AgentRuntime::WithNodeSpecManager(std::shared_ptr<graph::nodespec::Manager> manager) {
  node_spec_mgr_ = OrDefault(std::move(manager), SharedNoOp<graph::nodespec::NoOpManager>());
  return *this;
}
AgentRuntime& AgentRuntime::WithMetricReportIntervalConfigurator(
    std::shared_ptr<model::MetricReportIntervalConfigurator> configurator) {
  // Written as a conditional instead of OrDefault so that the fallback is built, and its interval
  // read, only when no configurator was given. WithLogger does likewise for the default logger.
  report_interval_configurator_ =
      configurator ? std::move(configurator) : RecordingIntervalConfigurator();
  return *this;
}
AgentRuntime& AgentRuntime::WithLogger(std::shared_ptr<holders::Logger> logger) {
  logger_ = logger ? std::move(logger) : NewDefaultLogger();
  return *this;
}
AgentRuntime& AgentRuntime::WithThrottleManager(std::shared_ptr<model::ThrottleManager> manager) {
  throttle_manager_ = OrDefault(std::move(manager), SharedNoOp<model::NoOpThrottleManager>());
  return *this;
}
// Both values replace what the configuration held, so passing nullopt clears an earlier list. This
// writes into the object that SharedSettings hands out, so it must run before anyone reads the
// settings; the two options below do the same.
AgentRuntime& AgentRuntime::WithSentimentWords(
    std::optional<std::map<std::string, bool>> negative,
    std::optional<std::map<std::string, bool>> positive) {
  conf_->SentimentWords.NegativeWords = std::move(negative);
  conf_->SentimentWords.PositiveWords = std::move(positive);
  return *this;
}
// Replaces the toggles as a whole; entries from the configuration are not merged in.
AgentRuntime& AgentRuntime::WithDataPreferences(
    std::optional<std::map<model::DataSetType, model::DataSetToggles>> toggles,
    Duration cluster_report_frequency) {
  conf_->DataPreferences.Toggles = std::move(toggles);
  conf_->DataPreferences.ClusterReportFrequency = cluster_report_frequency;
  return *this;
}
// Both durations have the same type, so swapped arguments still compile. WithOnboardingState(true,
// 10s, 60s) stores 10s as the source interval and 60s as the period.
AgentRuntime& AgentRuntime::WithOnboardingState(bool onboarding, Duration source_interval,
                                                Duration period) {
  conf_->IsOnboarding = onboarding;
  conf_->OnboardingSourceInterval = source_interval;
  conf_->OnboardingPeriod = period;
  return *this;
}

// The old pusher is released while mu_ is held. If this was its last owner, its destructor runs
// under the lock and must not call a method here that takes mu_, because std::mutex is not
// recursive.
void AgentRuntime::SetFqPusher(std::shared_ptr<output::BackendPusher> pusher) {
  std::lock_guard lock(mu_);
  fq_pusher_ = std::move(pusher);
}
// A null counter is stored as it is, and GetPodCounter then returns null; the replacement on read
// exists only for the pusher.
void AgentRuntime::SetPodCounter(std::shared_ptr<model::PodCounter> counter) {
  std::lock_guard lock(mu_);
  pod_counter_ = std::move(counter);
}
void AgentRuntime::SetLeaderEngine(std::shared_ptr<platform::kubernetes::K8sLeaderEngine> engine) {
  std::lock_guard lock(mu_);
  leader_engine_ = std::move(engine);
}
// One-way: no method clears the flag, and repeated calls change nothing.
void AgentRuntime::SetAgentStopping() {
  std::lock_guard lock(mu_);
  is_agent_stopping_ = true;
}

// Not const, because it may fill the member. The check, the fill and the copy share one lock, so a
// concurrent SetFqPusher cannot slip between them: after SetFqPusher(nullptr), the next call
// stores the do-nothing pusher and returns it. The returned pointer keeps its pusher alive even if
// another replaces it meanwhile.
std::shared_ptr<output::BackendPusher> AgentRuntime::FQPusher() {
  std::lock_guard lock(mu_);
  if (!fq_pusher_) fq_pusher_ = SharedNoOp<NoOpFQPusherV3>();
  return fq_pusher_;
}

// Needs no lock because it touches only members that stay fixed after assembly. The replaceable
// pusher, pod counter and leader engine are left out; they have to be fetched through their own
// getters.
model::RunServices AgentRuntime::Services() const {
  return model::RunServices{logger_, event_mgr_, health_mgr_, conf_, &SystemClock()};
}

item::GraphServices AgentRuntime::GraphServices() const {
  return item::GraphServices{Services(), item_factory_};
}

archive::WriterView AgentRuntime::ArchiveRuntime() const {
  return archive::WriterView::From(Services(), runtime::env::ProcessVars());
}

// Independent of WithAggregatorClientV2, whose client is reached through AggregatorClientV2.
std::shared_ptr<rpc::v1::Aggregator> AgentRuntime::GetAggregatorClient() const {
  return SharedNoOp<rpc::v1::NoOpAggClient>();
}

// TYPE must be a value, not a reference: the return value is copied before the lock guard is
// destroyed, so nothing guarded escapes. A type with a bare comma, such as a two-argument
// template, would be split into extra macro arguments.
#define FQ_LOCKED_GETTER(TYPE, NAME, EXPR) \
  TYPE AgentRuntime::NAME() const {        \
    std::lock_guard lock(mu_);             \
    return EXPR;                           \
  }
// These members are written by Set methods. A member that gains such a setter must have its getter
// moved here from the unlocked group below, or reads would race with the writes.
FQ_LOCKED_GETTER(std::shared_ptr<model::PodCounter>, GetPodCounter, pod_counter_)
FQ_LOCKED_GETTER(std::shared_ptr<platform::kubernetes::K8sLeaderEngine>, GetLeaderEngine, leader_engine_)
FQ_LOCKED_GETTER(bool, IsAgentStopping, is_agent_stopping_)
#undef FQ_LOCKED_GETTER

// Set only by the options, before the holder is shared: read without the lock.
#define FQ_FIXED_GETTER(TYPE, NAME, EXPR) \
  TYPE AgentRuntime::NAME() const { return EXPR; }
FQ_FIXED_GETTER(std::shared_ptr<model::AdminClient>, FQClient, admin_cl_)
FQ_FIXED_GETTER(std::shared_ptr<rpc::v2::Aggregator>, AggregatorClientV2, agg_cl_)
FQ_FIXED_GETTER(std::shared_ptr<model::ICompactorClient>, GetCompactorClient, compactor_cl_)
FQ_FIXED_GETTER(std::shared_ptr<model::EventManager>, GetEventManager, event_mgr_)
FQ_FIXED_GETTER(std::shared_ptr<graph::diagnostic::Manager>, GetDiagnosticManager, diagnostic_mgr_)
FQ_FIXED_GETTER(std::shared_ptr<model::HealthManager>, GetHealthManager, health_mgr_)
FQ_FIXED_GETTER(std::shared_ptr<graph::nodespec::Manager>, GetNodeSpecsManager, node_spec_mgr_)
FQ_FIXED_GETTER(std::shared_ptr<model::RateLimitProvider>, GetRateLimitProvider,
                rate_limit_provider_)
FQ_FIXED_GETTER(std::shared_ptr<model::AttributeProvider>, GetAttributeProvider, attr_provider_)
FQ_FIXED_GETTER(std::shared_ptr<model::PodListener>, GetPodListener, pod_listener_)
FQ_FIXED_GETTER(std::shared_ptr<model::SelfConfigurationLoader>, GetSelfConfigurationLoader,
                self_configuration_loader_)
FQ_FIXED_GETTER(std::shared_ptr<holders::Logger>, Logger, logger_)
FQ_FIXED_GETTER(std::shared_ptr<model::MetricReportIntervalConfigurator>,
                GetReportIntervalConfigurator, report_interval_configurator_)
FQ_FIXED_GETTER(std::shared_ptr<model::ThrottleManager>, GetThrottleManager, throttle_manager_)
FQ_FIXED_GETTER(std::shared_ptr<item::Factory>, ItemFactory, item_factory_)
FQ_FIXED_GETTER(std::chrono::system_clock::time_point, InitTime, init_time_)
#undef FQ_FIXED_GETTER

}  // namespace fq::holders
