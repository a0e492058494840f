// The workflow road's source watcher: one discovery strategy for one source template ("File",
// "Docker", "ECS" or "K8s"), listed as soon as it starts (after 3 s in a configuration test) and
// then at every discovery interval. Each new item becomes a concrete source, and every workflow that
// registered on the watcher gets one "Add" operation for it on its pipeline queue; each item
// that vanished gets "Remove". Watchers are shared: one per source type and template key in a
// cache, so workflows with the same input register on the same watcher.
//
//   auto w = discovery::NewWatcher(cache, rt, source);   // the cached one when there is one
//   (*w)->AddRuleDef("wf", queue, filters, all_filters, rule, conditions);
//   (*w)->Start();
//   runtime::StopCompletion done; (*w)->Stop(done);      // done fires when the task has ended
//
// Sends to a workflow's queue wait for its reader but end when the watcher stops, so a stop is
// never held by a reader that has gone; an item not announced to every workflow is not kept and
// is tried again at the next listing.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/base/utils.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/ingest/file/progress.h"
#include "fq/ingest/file/trigger.h"
#include "fq/model/contracts.h"
#include "fq/model/health.h"
#include "fq/model/observation.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/runtime_view.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/discovery/enrichment.h"

namespace fq::ingest::discovery {
struct StrategyTables;
}  // namespace fq::ingest::discovery

namespace fq::workflow::discovery {

// A run lists its sources as soon as its watcher starts, so a run that a reload soon replaces
// has still read its files; a configuration test lists its canned sources after 3 s.
inline constexpr Duration kFirstListingDelay = Duration::zero();
inline constexpr Duration kFirstListingDelayConfigTest = std::chrono::seconds(3);
inline constexpr Duration kAnnouncementTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultDiscoveryInterval = std::chrono::seconds(5);

using PipelineQueue = Channel<model::PipelineOp>;

// What the aggregator is told about a source a processor serves.
struct Announcement {
  std::string host;
  model::SourceDef source;
  std::string workflow;
  model::TagsData custom_tags;
  ingest::discovery::AttributeMap logical_source_tags;  // additions only
};

// The aggregator's two pipeline calls, as the watcher uses them.
class PipelineAnnouncer {
 public:
  virtual ~PipelineAnnouncer() = default;
  virtual Result<void> AddPipelineDef(const Context& ctx, const Announcement& a) = 0;
  virtual Result<void> RemovePipelineDef(const Context& ctx, const Announcement& a) = 0;
};

// The enrichment of one new source: may add tags; `drop` leaves the source out for this
// listing; an error is tracked either way.
struct EnrichOutcome {
  bool drop = false;
  std::optional<Error> error;
};
using EnrichStep = std::function<EnrichOutcome(
    model::TagsData& tags, const ingest::discovery::AttributeMap& hidden, model::SourceDef& def)>;

using StrategyMaker =
    std::function<Result<std::shared_ptr<ingest::discovery::Strategy>>(const model::SourceDef&)>;

struct WatcherRuntime {
  model::RunServices run;
  std::shared_ptr<model::AttributeProvider> attributes;  // absent: tags are not registered
  std::string host;
  // Told about every addition and removal when the agent runs as a processor; may be absent.
  std::shared_ptr<PipelineAnnouncer> aggregator;
  // Handed every addition's pipeline definitions; may be absent.
  std::function<Result<void>(const std::vector<model::PipelineDef>&)> register_pipeline_defs;
  // Replaces the enrichment of the sources' records (path, pod and dynamic fields) when set.
  EnrichStep enrich;
  // The path and dynamic parts; absent: the source enrichment's own, with `cloud` lookups.
  EnrichmentParts enrichment_parts;
  ingest::enrichment::CloudLookups cloud;
  // The run's shared enrichment (one pair of cloud clients for every watcher), used unless
  // `enrichment_parts` is set; absent: each watcher makes its own over `cloud`.
  std::shared_ptr<ingest::enrichment::Enricher> enricher;
  // The node's pods: the pod fields of enrichment and the "K8s" strategy; absent: none found.
  std::shared_ptr<model::PodListener> pod_listener;
  // Receives the pods a "K8s" strategy serves; absent: nobody counts them.
  std::shared_ptr<model::PodCounter> pod_counter;
  bool parent_controllers = false;  // subscribe with the controller listener
  const runtime::Vars* vars = nullptr;  // the process table when absent
  // Put in front of the pod log folder (tests keep a pod log tree in a folder).
  std::string pod_log_root;
  // Which files the run's tailers are still reading, for the file strategy; may be absent.
  std::shared_ptr<const ingest::file::ReadProgress> read_progress;
  StrategyMaker strategy;                // absent: the run's strategy of the source type
  // The run's discovery strategies by source type; without them (and `strategy`) no watcher
  // can be made.
  std::shared_ptr<const ingest::discovery::StrategyTables> strategies;
  ingest::file::ErrorCounters counters;  // absent: built with the run's tag

  runtime::Logger& Logger() const { return *run.logger; }
  Clock& GetClock() const { return *run.clock; }
  bool ConfigTest() const { return run.settings && run.settings->RunningConfigTest; }
  bool Processor() const;
  Duration DiscoveryInterval() const;
};

class Watcher final : public runtime::BlockingStopper,
                      public model::Reporter,
                      public std::enable_shared_from_this<Watcher> {
 public:
  // Use NewWatcher.
  Watcher(WatcherRuntime rt, model::SourceDef source,
          std::shared_ptr<ingest::discovery::Strategy> strategy,
          std::function<void(Watcher*)> on_end);
  ~Watcher() override;

  // "Watcher-<strategy name>"
  std::string Name() const override { return name_; }
  // Starts listing once; later calls do nothing.
  void Start();
  // Fires `done` when the listing task has ended (at once when it does not run); never blocks
  // on a workflow's queue.
  void Stop(runtime::StopCompletion done) override;
  model::Health Health() override;

  // One more workflow; items already served are not announced to it.
  void AddRuleDef(std::string workflow, std::shared_ptr<PipelineQueue> output,
                  std::vector<model::FilterDef> filters,
                  std::map<std::string, model::FilterDef> all_filters, model::RuleDef rule,
                  std::vector<model::WorkflowConditionDef> conditions);

  // One listing and its additions and removals, as the task does it.
  void Refresh();
  bool running() const { return running_.load(); }

 private:
  struct Registration {
    std::string workflow;
    std::shared_ptr<PipelineQueue> output;
    std::vector<model::FilterDef> filters;
    std::map<std::string, model::FilterDef> all_filters;
    model::RuleDef rule;
    std::vector<model::WorkflowConditionDef> conditions;
  };
  void Run();
  void Add(const std::shared_ptr<const ingest::discovery::WatchItem>& item);
  void Remove(const ingest::discovery::WatchItem& item);
  bool Send(const Registration& r, model::PipelineOp op);
  void TrackError(const Error& err);
  Result<void> Announce(bool add, const Announcement& a);

  WatcherRuntime rt_;
  model::SourceDef source_;
  std::shared_ptr<ingest::discovery::Strategy> strategy_;
  std::function<void(Watcher*)> on_end_;  // leaves the cache
  std::string name_;
  Duration interval_;
  Context stop_ctx_;
  CancelFunc cancel_;
  std::unique_ptr<PodEnrichment> pods_;
  std::shared_ptr<ingest::enrichment::Enricher> enricher_;  // when the parts are our own

  std::mutex mu_;  // registrations, and one addition or removal at a time
  std::vector<Registration> registrations_;
  std::map<std::string, std::shared_ptr<const ingest::discovery::WatchItem>> items_;
  // The last listing, when it left every item served (refreshing task only).
  ingest::discovery::WatchItems settled_;

  utils::AtomicError last_error_;
  std::atomic<int64_t> errors_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::mutex lifecycle_mu_;
  std::optional<runtime::StopCompletion> stopped_;
  Task task_;
};

// The watchers in use, by source type and template key. A watcher leaves when its task ends.
class WatcherCache {
 public:
  WatcherCache();
  // The process's cache.
  static WatcherCache& Shared();
  // "File": name|path|exclusions; "K8s": name-pods; "Docker", "ECS": the container rules, as
  // "{[a b] []}"; other types "".
  static std::string Key(const model::SourceDef& source);

 private:
  friend Result<std::shared_ptr<Watcher>> NewWatcher(WatcherCache&, const WatcherRuntime&,
                                                     const model::SourceDef&);
  std::mutex mu_;
  struct Entry {
    std::weak_ptr<Watcher> watcher;
    const Watcher* raw = nullptr;  // compared when the watcher leaves, never followed
  };
  std::map<std::string, std::map<std::string, Entry>> watchers_;
};

// The cached watcher of the template's type and key, or a new one. "unsupported sourceType %s"
// for a type other than "File", "Docker", "ECS" and "K8s"; the strategy's error unchanged.
Result<std::shared_ptr<Watcher>> NewWatcher(WatcherCache& cache, const WatcherRuntime& rt,
                                            const model::SourceDef& source);

}  // namespace fq::workflow::discovery
