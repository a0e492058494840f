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
#include <map>
#include <optional>
#include <random>
#include <set>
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
#include "fq/model/alert.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/records.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::rpc::v1 {
class Aggregator;
}  // namespace fq::rpc::v1
namespace fq::workflow::rules {
class SendQueueCore;
}  // namespace fq::workflow::rules
namespace fq::workflow::store {
class RuleContextLogProvider;
}  // namespace fq::workflow::store

namespace fq::workflow::reporters {

// What the reporters take from the run.
class ReporterView {
 public:
  virtual ~ReporterView() = default;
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
  // "local_per_source" when not set.
  virtual model::CaptureFlushMode GetCaptureFlushMode() const = 0;
  virtual model::CaptureFlushMode GetCaptureFlushFallbackMode() const = 0;
  virtual model::DataPreferences GetDataPreferences() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual bool GetRunningConfigTest() const = 0;
  // Captures centred on the anomaly: a second capture follows one capture duration later.
  virtual bool GetAnomalyCaptureCentered() const = 0;
  virtual std::optional<Duration> GetCaptureDuration() const = 0;
  // The backend pusher; a no-op pusher while the backend is disabled.
  virtual std::shared_ptr<model::InternalPusher> FQPusher() const = 0;
  virtual bool GetOnboardingState() const = 0;
  // The last-updated value of the running configuration.
  virtual int64_t GetConfigLastUpdated() const = 0;
  // The aggregator client of the moment (processor mode).
  virtual std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const = 0;
  // Archives flush when a metric finding arrives.
  virtual bool GetArchiveFlushOnMetricFinding() const = 0;
};
using RuntimePtr = std::shared_ptr<const ReporterView>;

struct StaticRuntimeConfig {
  std::shared_ptr<runtime::Logger> logger{};  // the process's default logger when absent
  Clock* clock = nullptr;                     // the system clock when absent; not owned
  std::string tag{};
  std::string host{};  // the machine's host name when empty
  std::shared_ptr<model::AdminClient> fq_client{};
  model::AgentMode agent_mode{};
  std::shared_ptr<model::AttributeProvider> attributes{};  // a do-nothing provider when absent
  model::CaptureFlushCustom capture_flush_custom{};
  model::CaptureFlushMode capture_flush_mode{};           // "local_per_source" when empty
  model::CaptureFlushMode capture_flush_fallback_mode{};  // "local_per_source" when empty
  model::DataPreferences data_preferences{};
  std::shared_ptr<model::EventManager> events{};   // a do-nothing bus when absent
  std::shared_ptr<model::HealthManager> health{};  // a do-nothing manager when absent
  bool config_test = false;
  bool capture_centered = false;
  std::optional<Duration> capture_duration{};
  std::shared_ptr<model::InternalPusher> fq_pusher{};
  bool onboarding = false;
  int64_t config_last_updated = 0;
  std::shared_ptr<rpc::v1::Aggregator> aggregator{};
  bool archive_flush_on_metric_finding = false;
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

// "ClusterReporter-%s": every 10 s (5 s in processor mode, 2 s in a configuration test) takes
// the store's pattern snapshot. Standalone and aggregator modes build a pattern group and a
// sample group per reported cluster, once for the backend and once for the destinations; the
// destination list goes to `pusher`, the backend list to the backend pusher at once, or, when
// the backend asks for a cluster report frequency, is kept (counts summed, samples appended) and
// sent with at most `samples_per_cluster` randomly chosen samples once a frequency has passed.
// When only one of the lists has groups, that list still goes out. Processor mode sends each
// source's destination patterns to the aggregator through the queue "async_sender." + Name().
class ClusterReporter final : public Component,
                              public std::enable_shared_from_this<ClusterReporter> {
 public:
  ClusterReporter(RuntimePtr rt, std::string wf_name,
                  std::shared_ptr<ptypes::output::ClusterProvider> provider,
                  std::shared_ptr<model::Pusher> pusher, int64_t samples_per_cluster,
                  bool include_pattern_info);
  ~ClusterReporter() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  Duration Interval() const { return interval_; }
  // One reporting cycle, as the loop runs it.
  void Report();
  // The debug variable's value: samples per pattern and the gauge's sum.
  Value DebugCounts();

 private:
  struct PatternDetails {
    std::shared_ptr<model::ObservationGroup> pattern;
    std::shared_ptr<model::ObservationGroup> samples;
  };
  using Groups = std::vector<std::shared_ptr<model::ObservationGroup>>;

  void AddGroups(const model::Clusters& src, Groups& out, const std::string& pattern,
                 const std::string& friendly, const std::vector<std::shared_ptr<model::Log>>& lines,
                 uint64_t counter, size_t bucket, double sentiment);
  void SavePatternDetails(const Groups& backend);
  Groups PickPatternSamples();
  void PushBackend(const Groups& groups);
  void Loop(const Context& stop);

  const RuntimePtr rt_;
  const std::string wf_name_;
  const std::string name_;
  const std::shared_ptr<ptypes::output::ClusterProvider> provider_;
  const std::shared_ptr<model::Pusher> pusher_;
  const std::shared_ptr<model::AttributeProvider> attrs_;
  const std::shared_ptr<model::HealthManager> health_;
  const int64_t samples_per_cluster_;
  const bool include_pattern_info_;
  const model::AgentMode mode_;
  Duration interval_;
  std::shared_ptr<metrics::Gauge> clusters_count_;
  std::unique_ptr<rules::SendQueueCore> queue_;

  std::mutex mu_;  // one cycle at a time, and the debug variable
  std::map<std::string, std::map<std::string, PatternDetails>> not_reported_;
  WallTime last_reported_to_fq_{};
  std::atomic<int64_t> last_reported_at_{0};
  std::mt19937_64 rng_;
  std::atomic<int> state_{0};
  CancelFunc stop_;
  Task loop_;
};

// "CaptureFlushWatcher": on each "alert-triggered" record of this agent, asks the workflows of
// the pipeline definitions the capture flush mode picks for the alert to push a capture (an
// alert with SkipNotify on the workflow store's alert channel). Keeps its index of definitions
// from "pipeline-def-added" and "pipeline-def-removed". Does nothing in aggregator mode. A
// hand-over that waits (its own 10-place queue, a store) ends when the watcher stops; what is
// not delivered then is dropped with a warning and counted.
class CaptureFlushWatcher final : public Component,
                                  public std::enable_shared_from_this<CaptureFlushWatcher> {
 public:
  explicit CaptureFlushWatcher(RuntimePtr rt);
  ~CaptureFlushWatcher() override;

  std::string Name() const override { return "CaptureFlushWatcher"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  void RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> workflow);
  void ProcessEvent(const model::EventData& event);

 private:
  struct Key {
    std::string rule, src_type, logical;
    auto operator<=>(const Key&) const = default;
  };
  using Defs = std::vector<std::shared_ptr<const model::PipelineDef>>;

  struct Poller {
    CancelFunc cancel;
    Task task;
    void Stop();
  };

  void Run(const Context& stop);
  Result<void> StartPoller(Poller& p, std::string_view name, Duration period,
                           void (CaptureFlushWatcher::*poll)(const Context&));
  void CheckBackendAlerts(const Context& stop);
  void CheckAggregatorAlerts(const Context& stop);
  void CheckBackendFindings(const Context& stop);
  // Announces the alert synchronously, then queues it for the main task.
  void Deliver(const Context& stop, model::AlertRecord alert);
  // The window's start moves past the newest record it saw (but never past the window's end);
  // with none, it never lies more than an hour back.
  int64_t NextCursor(int64_t cursor, std::optional<int64_t> newest_ms, WallTime window_end);
  bool SiblingPolling() const;
  bool AggregatorPolling() const;
  bool FindingPolling() const;
  void Flush(const model::AlertRecord& alert, const model::CaptureFlushMode& mode);
  std::optional<Defs> SourceDefs(const model::AlertRecord& alert);
  void SourceFlush(const model::AlertRecord& alert, const model::CaptureFlushMode& mode);
  void GroupFlush(const model::AlertRecord& alert);
  void AllFlush(const model::AlertRecord& alert);
  // Asks each candidate's workflow once per source name; false when a workflow is unknown.
  void EnqueueOncePerSource(const model::AlertRecord& alert, const Defs& candidates);
  bool Enqueue(const model::AlertRecord& alert, const model::PipelineDef& def);
  std::vector<Key> KeysOf(const model::PipelineDef& def);
  void Add(const model::PipelineDef& def);
  void Remove(const model::PipelineDef& def);

  const RuntimePtr rt_;
  const model::CaptureFlushMode mode_;
  const model::CaptureFlushMode fallback_;
  const std::map<std::string, std::set<std::string>> label_groups_;
  const std::shared_ptr<model::AttributeProvider> attrs_;
  const std::shared_ptr<model::EventManager> events_;
  const std::shared_ptr<model::HealthManager> health_;
  const model::AgentMode agent_mode_;
  const std::string host_;
  const bool alert_log_enabled_;
  const bool flush_on_finding_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ptypes::WorkflowContext>> workflows_;
  std::map<Key, Defs> by_rule_;
  std::map<std::string, Defs> by_label_;

  std::atomic<int32_t> running_{0};
  std::shared_ptr<model::Subscriber> relay_;
  Channel<std::shared_ptr<const model::AlertRecord>> alerts_{10};
  Channel<std::vector<model::FindingRecord>> findings_{0};
  Poller sibling_, aggregator_, finding_;
  std::atomic<int64_t> last_finding_ns_{0}, aggregator_seq_no_{0};
  Context stop_ctx_ = Background();
  CancelFunc cancel_;
  Task task_;
  std::atomic<int64_t> last_sibling_alert_ns_{0}, sibling_alert_count_{0};
  std::atomic<int64_t> aggregator_alert_count_{0}, aggregator_missed_alert_count_{0};
  std::atomic<int64_t> dropped_{0};
};

std::shared_ptr<CaptureFlushWatcher> NewCaptureFlushWatcher(RuntimePtr rt);

std::shared_ptr<ClusterReporter> NewClusterReporter(
    RuntimePtr rt, std::string_view wf_name,
    std::shared_ptr<ptypes::output::ClusterProvider> provider,
    std::shared_ptr<model::Pusher> pusher, int64_t samples_per_cluster,
    bool include_pattern_info);

}  // namespace fq::workflow::reporters
