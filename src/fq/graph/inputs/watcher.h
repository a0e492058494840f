// The source watcher of one input node: lists the node's sources through a discovery strategy
// (first after 5 s, 3 s in a configuration test, then at every discovery interval) and adds or
// removes one source at the input node manager for each item that shows up or vanishes.
//
// A source the manager refused is tried again at later listings while it stays listed, waiting
// twice as many listings after each refusal (at most 64), so one bad source cannot flood the log.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/base/utils.h"
#include "fq/graph/inputs/input_node_manager.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/ingest/file/trigger.h"
#include "fq/model/health.h"
#include "fq/runtime/stop_register.h"

namespace fq::graph::inputs {

// A run lists its sources as soon as its watcher starts, so a run that a reload soon replaces
// has still read its files; a configuration test lists its canned sources after 3 s.
inline constexpr Duration kFirstListingDelay = Duration::zero();
inline constexpr Duration kFirstListingDelayConfigTest = std::chrono::seconds(3);
inline constexpr int kMaxRetrySkips = 64;
inline constexpr Duration kWatcherComponentStopTimeout = std::chrono::seconds(1);

// A component; the stop register stops it through its non-blocking Stop(StopCompletion).
class Watcher final : public Component,
                      public runtime::BlockingStopper,
                      public model::Reporter,
                      public std::enable_shared_from_this<Watcher> {
 public:
  // Use NewWatcher.
  Watcher(InputsView runtime, std::shared_ptr<InputNodeManager> manager, std::string node_name,
          model::SourceDef source, std::shared_ptr<ingest::discovery::Strategy> strategy);
  ~Watcher() override;

  // "Watcher-<strategy name>"
  std::string Name() const override { return name_; }
  // Registers its health and starts listing; a call while it runs, or after Stop, does nothing.
  // Never fails.
  Result<void> Start(const Context& ctx) override;
  // Signals `done` once the listing task has ended; never blocks.
  void Stop(runtime::StopCompletion done) override;
  // The same, waiting until the listing task has ended (at most until the deadline, 1 s without
  // one).
  Result<void> Stop(const Context& deadline) override;
  // Status "ok" whether it runs or not, as the health manager reports it; "running" and
  // "component" = "watcher".
  model::Health Health() override;

  // One listing and its adds and removes, as the task does it at every tick. A stop ends it
  // between two sources.
  void Refresh();
  bool running() const { return running_.load(); }

 private:
  struct Pending {
    std::shared_ptr<const ingest::discovery::WatchItem> item;
    int failures = 0;
    int skip = 0;  // listings to let pass before the next attempt
  };
  void Run(Context ctx);
  Result<void> AddItem(const ingest::discovery::WatchItem& item);
  Result<void> RemoveItem(const ingest::discovery::WatchItem& item);
  void TrackError(const Error& err, int count);

  InputsView rt_;
  std::shared_ptr<InputNodeManager> manager_;
  std::string node_name_;
  model::SourceDef source_;
  std::shared_ptr<ingest::discovery::Strategy> strategy_;
  std::string name_;
  Duration refresh_interval_;
  std::mutex mu_;  // around each add and remove
  utils::AtomicError last_error_;
  ingest::file::ErrorCounters counters_;  // "error.count", "error.count.ten_minutes"
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};  // a stopped watcher never starts again
  std::map<std::string, std::shared_ptr<const ingest::discovery::WatchItem>> items_;
  std::map<std::string, Pending> refused_;
  // The last listing, when every item of it was added (none refused) and the refresh ran to its
  // end: a listing of the very same items changes nothing.
  ingest::discovery::WatchItems settled_;
  std::mutex lifecycle_mu_;
  std::optional<runtime::StopCompletion> stopped_;
  CancelFunc cancel_;
  Task task_;
};

// "unsupported source type: %s" for a type without a discovery strategy here; the strategy's
// own error (a malformed exclude pattern) is returned unchanged.
Result<std::shared_ptr<Watcher>> NewWatcher(InputsView runtime,
                                            std::shared_ptr<InputNodeManager> manager,
                                            const std::string& node_name,
                                            const model::SourceDef& source);
// With a strategy made elsewhere.
std::shared_ptr<Watcher> NewWatcherWithStrategy(
    InputsView runtime, std::shared_ptr<InputNodeManager> manager, const std::string& node_name,
    const model::SourceDef& source, std::shared_ptr<ingest::discovery::Strategy> strategy);

}  // namespace fq::graph::inputs
