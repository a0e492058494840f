// The contracts between the workflow engine's pieces: log pipes and their processors, stat pipes
// and their processors, the threshold checker, the per-workflow metric store as the pipes and as
// the reporters see it, and the context every pipe and processor of one workflow shares.
//
//   class Upper final : public ptypes::LogProcessor {
//     LogProcessResult Process(model::Log& log) override { ...; return {}; }  // passes on
//     Result<void> Start(LogPipeHead& head) override {   // parts start with head.RunContext()
//       head_ = &head;
//       return Ok();
//     }
//     ...
//   };
//
// A log record travels as a LogPtr: the pipe that holds it owns it, a processor sees it by
// reference for the length of one Process call, and a successor gets a copy of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/names.h"
#include "fq/model/cluster.h"
#include "fq/model/contracts.h"
#include "fq/model/health.h"
#include "fq/model/log.h"
#include "fq/model/notifier.h"
#include "fq/model/observation.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/pusher.h"

namespace fq::metrics {
class RegistryManager;
}  // namespace fq::metrics
namespace fq::metrics::ratelimit {
class DropRateRecorder;
}  // namespace fq::metrics::ratelimit
namespace fq::stats::health {
class Forwarder;
}  // namespace fq::stats::health

namespace fq::workflow::ptypes {

// The recent lines kept for contextual flushing.
class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::vector<std::shared_ptr<model::Log>> Read() = 0;
};

using model::LogProcessResult;
using model::Scope;
using metrics::histogram::Stat;
using metrics::histogram::StatCollector;
using metrics::histogram::StatMap;

// Ends a record's trip: a pooled record goes back to its pool (its CleanupFn), any other is
// freed. Every way out of a pipe (filtered, split, forwarded, dropped) ends up here. Out of line,
// so that the many moved-from LogPtrs a record leaves on its way through the pipes cost a test
// for null each rather than a call.
struct LogDeleter {
  void operator()(model::Log* log) const;
};

// The owner of one record in flight.
using LogPtr = std::unique_ptr<model::Log, LogDeleter>;

inline LogPtr NewLog() { return LogPtr(new model::Log()); }
inline LogPtr NewLog(model::Log&& log) { return LogPtr(new model::Log(std::move(log))); }

// What a processor sees of its pipe: the head takes records the processor hands back (split
// off later, released from a buffer, ...). A record handed back resumes at the processor after
// the one that holds the head, and passes the pipe's rate limiters like any other.
class LogPipeHead {
 public:
  virtual ~LogPipeHead() = default;
  virtual void Add(LogPtr log) = 0;
  // The position of the processor that holds this head in its pipe (0 for the first).
  virtual int Position() const = 0;
  // The context the pipe was started with (its owner's run): what a processor starts the parts
  // it runs (histograms, send queues) with, at its Start or later when it makes them.
  virtual Context RunContext() const = 0;
};

// A pipe started and stopped with its owner.
class Pipe : public Component {};

class LogPipe : public Pipe, public LogPipeHead {
 public:
  // Hands the record over; returns at once (counting the drop) when the pipe does not run.
  void Add(LogPtr log) override = 0;
  // Hands the records over in order, as Add one after another would; the entries are left
  // moved from. A pipe that queues its records takes them in one go.
  virtual void AddMany(std::span<LogPtr> logs) {
    for (auto& log : logs) Add(std::move(log));
  }
  int Position() const override { return 0; }
  virtual void AddDependent(std::shared_ptr<Pipe> pipe) = 0;
  virtual void AddSuccessor(std::shared_ptr<LogPipe> pipe) = 0;
  virtual bool IsRunning() const = 0;
  virtual model::Scope Scope() const = 0;
  // "name=[%s] processors=[%s] successors=[%s] dependents=[%s]": the tree below the pipe.
  virtual std::string String() const = 0;
};

// A filter or rule stage of a log pipe.
class LogProcessor {
 public:
  virtual ~LogProcessor() = default;
  virtual fq::Health Health() = 0;
  virtual std::string Name() const = 0;
  // Runs on the pipe's task (or its feeder's in synchronous mode); may change the record.
  virtual LogProcessResult Process(model::Log& log) = 0;
  // `head` stays valid until Stop returns.
  virtual Result<void> Start(LogPipeHead& head) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

// A stage of a stat pipe. Process runs on the pipe's task; `ctx` ends when the pipe stops, so a
// processor that waits (an alert hand-over) gives up then.
class StatProcessor : public Component {
 public:
  virtual StatMap Process(const Context& ctx, const StatMap& stats) = 0;
};

class StatPipe : public Pipe {
 public:
  virtual void AddProcessor(std::shared_ptr<StatProcessor> processor) = 0;
  virtual void AddDependent(std::shared_ptr<Pipe> pipe) = 0;
  virtual Duration Interval() const = 0;
};

class ThresholdChecker : public StatProcessor {
 public:
  // Registers (or replaces) the rule threshold of metrics of `source` whose visible name begins
  // with `metric_prefix`.
  virtual void SetThreshold(std::string_view source, std::string_view metric_prefix,
                            bool granular_metrics, const model::RuleThreshold& threshold) = 0;
};

// Where threshold hits go.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // Waits until the alert is taken, `ctx` ends or the sink stops; the alert is dropped (and
  // counted) in the last two cases.
  virtual Result<void> EnqueueAlert(const Context& ctx, std::shared_ptr<metrics::Alert> alert) = 0;
};

// The recent lines behind one rule metric, for an alert's context.
struct RuleContext {
  std::vector<std::shared_ptr<model::Log>> LastLogs;
  std::string Description;
};

// The per-workflow metric and pattern store as the pipes and processors see it.
class MetricProvider : public StatCollector, public AlertSink {
 public:
  virtual Result<void> AddClusterSample(const model::SourceDef& source,
                                        std::shared_ptr<model::ClusterData> data,
                                        const model::Log& log) = 0;
  virtual std::optional<RuleContext> GetRuleContextSource(std::string_view workflow,
                                                          std::string_view source_id,
                                                          std::string_view metric_name) = 0;
  virtual void RegisterClusterSource(const model::SourceDef& source,
                                     std::shared_ptr<const model::ClusterRule> rule) = 0;
  virtual void RegisterContextSource(std::string_view source_id,
                                     std::shared_ptr<ContextProvider> provider) = 0;
  virtual void RegisterDropRateRecorder(
      const model::SourceDef& source,
      std::shared_ptr<metrics::ratelimit::DropRateRecorder> recorder) = 0;
  virtual void RegisterRuleContextSource(std::string_view workflow, std::string_view source_id,
                                         std::string_view metric_name,
                                         std::string_view description,
                                         std::shared_ptr<ContextProvider> provider) = 0;
  virtual Result<void> RemoveCluster(const model::SourceDef& source, uint64_t cluster_id) = 0;
  virtual void UnRegisterContextSource(std::string_view source_id) = 0;
  virtual void UnRegisterRuleContextSource(std::string_view source_id) = 0;
  virtual void UnregisterClusters(const model::SourceDef& source) = 0;
};

// Health reporters for the health manager that hold the reported thing weakly: a reporter left
// registered after its component went reports an empty record.
std::shared_ptr<model::Reporter> ReporterOf(std::weak_ptr<Component> component);
std::shared_ptr<model::Reporter> ReporterOf(std::weak_ptr<LogProcessor> processor);

// The store as the workflow's reporters see it.
namespace output {

class MetricProvider {
 public:
  virtual ~MetricProvider() = default;
  // Where the observation reporter receives the threshold alerts; closed when the store stops.
  virtual Channel<std::shared_ptr<metrics::Alert>>& AlertsChannel() = 0;
  // The queued statistics as observation groups; the queue is emptied.
  virtual model::Observations DequeueAll() = 0;
  // The recent lines of a source, for an alert's context.
  virtual std::vector<std::shared_ptr<model::Log>> ReadContext(std::string_view source_id) = 0;
};

class ClusterProvider {
 public:
  virtual ~ClusterProvider() = default;
  // The due sources' patterns for a report (the store's own cluster objects).
  virtual std::vector<std::shared_ptr<model::Clusters>> Clusters() = 0;
  // Every source's patterns, changing nothing, for the statistics exposition.
  virtual std::vector<std::shared_ptr<model::Clusters>> ExpvarClusters() = 0;
};

}  // namespace output

// The heartbeat's content strategy: where heartbeat records go.
class UsageBeaterStrategy {
 public:
  virtual ~UsageBeaterStrategy() = default;
  virtual void SetPusher(std::shared_ptr<model::Pusher> pusher) = 0;
};

struct ObservationWriterAndArchiveConf {
  std::string Integration;
  std::shared_ptr<model::RawObservationsWriter> Writer;
  std::vector<std::string> PathOrder;
  std::string PathTemplate;
};

// What the engine hands every pipe and processor of one workflow. The assembly fills the
// services; the pipe builder fills DispatchCollector, ThresholdChecker, FilterDefs,
// ConditionDefs and WorkflowLevelPipe once, when it first meets the workflow.
struct WorkflowContext {
  std::string Name;
  std::shared_ptr<model::Notifier> Notifier;
  std::shared_ptr<model::Pusher> Pusher;
  std::shared_ptr<ptypes::MetricProvider> Store;
  std::vector<model::ThresholdDef> ThresholdDefs;
  std::shared_ptr<StatCollector> DispatchCollector;
  std::shared_ptr<ptypes::ThresholdChecker> ThresholdChecker;
  std::shared_ptr<model::StatBeater> StatBeater;
  std::vector<model::FilterDef> FilterDefs;
  std::vector<model::WorkflowConditionDef> ConditionDefs;
  std::shared_ptr<model::HealthManager> HealthManager;
  std::shared_ptr<stats::health::Forwarder> HealthForwader;
  std::shared_ptr<metrics::RegistryManager> MetricsRegistryManager;
  std::shared_ptr<ptypes::UsageBeaterStrategy> UsageBeaterStrategy;
  bool FQArchiveEnabled = false;
  std::shared_ptr<model::RawObservationsWriter> FQObservationWriter;
  model::ArchivePayloadSchema FQObservationSchema;
  bool CustomerArchiveEnabled = false;
  std::vector<ObservationWriterAndArchiveConf> CustomerObservationWriters;
  std::shared_ptr<LogPipe> WorkflowLevelPipe;
};

}  // namespace fq::workflow::ptypes
