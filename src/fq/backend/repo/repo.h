// What every backend repository shares: the streamer factory (one send queue per store
// technology, shared across repository replacements), the base that queues work items and
// counts those in flight, the holder of a kind's current repository, and the selection rule
// every kind's CreateRepoIfNeeded follows.
//
//   auto factory = repo::NewFactory(view, "fq", {repo::WithBufferSize(2000)});
//   factory->Start(ctx);
//   auto streamer = factory->GetOrCreateStreamer(repo::kElasticStreamer);
//   repo::InternalRepo<log::Repo> holder;
//   holder.Update(logger, *log::CreateRepoIfNeeded(...));   // stops the replaced one
//   holder.Get()->Push(item);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "fq/base/atomic_shared.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/backend/discover/discovery.h"
#include "fq/model/backend.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/store_records.h"
#include "fq/output/streamer.h"
#include "fq/runtime/logger.h"

namespace fq::backend::repo {

inline constexpr std::string_view kElasticStreamer = "Fernquill-Backend-Elastic";
inline constexpr std::string_view kS3Streamer = "Fernquill-Backend-S3";
inline constexpr std::string_view kInfluxStreamer = "Fernquill-Backend-Influx";
inline constexpr std::string_view kNoOpCode = "NoOpRepo";
inline constexpr std::string_view kNoOpType = "no-op";
inline constexpr int kDefaultBufferSize = 2000;
inline constexpr int kDefaultParallelization = 5;
inline constexpr Duration kGracefulStopWait = std::chrono::seconds(2);
inline constexpr Duration kGracefulStopTick = std::chrono::milliseconds(500);

// What a write through a repository reports: its statistics also when it failed.
struct WriteOutcome {
  model::StreamStats Stats;
  std::optional<Error> Err;
};

// ---- streamer factory ---------------------------------------------------------------------

class Factory;
using FactoryOption = std::function<void(Factory&)>;
FactoryOption WithBufferSize(int size);
FactoryOption WithParallelization(int workers);
FactoryOption WithIntegrationOpts(std::vector<output::Option> options);

// Makes each named streamer on its first request and hands the same one to every later
// request; the streamers live until the factory stops.
class Factory {
 public:
  std::string Name() const { return name_; }
  // `ctx`: the context of the running component that owns the factory; the streamers it makes
  // later start with it.
  void Start(const Context& ctx);
  // The named streamer, made and started (with Start's context) on first request. A failed
  // creation stores nothing.
  Result<std::shared_ptr<output::Streamer>> GetOrCreateStreamer(std::string_view name);
  int64_t TotalBytes() const;
  // Stops every streamer once; the failures joined. Later requests are refused.
  Result<void> Stop(const Context& deadline);
  bool running() const { return running_.load() == 1; }

 private:
  friend std::shared_ptr<Factory> NewFactory(const output::StreamerView&, std::string_view,
                                             std::vector<FactoryOption>);
  friend FactoryOption WithBufferSize(int);
  friend FactoryOption WithParallelization(int);
  friend FactoryOption WithIntegrationOpts(std::vector<output::Option>);
  Factory() = default;

  std::atomic<int32_t> running_{0};
  std::atomic<bool> stopped_{false};
  output::StreamerView runtime_;
  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
  mutable std::mutex mu_;
  int buffer_size_ = kDefaultBufferSize;
  int parallelization_ = kDefaultParallelization;
  std::vector<output::Option> opts_;
  std::map<std::string, std::shared_ptr<output::Streamer>, std::less<>> streamers_;
  Context run_ctx_;  // under mu_
};

// "StreamerFactory-<name>".
std::shared_ptr<Factory> NewFactory(const output::StreamerView& runtime, std::string_view name,
                                    std::vector<FactoryOption> options = {});

// ---- repository base ----------------------------------------------------------------------

// What the holder and the owner's stop need of any repository.
class StoppableRepo {
 public:
  virtual ~StoppableRepo() = default;
  virtual Result<void> Stop() = 0;
  virtual std::string UniqueCode() const = 0;
};

// Queues work items on the shared streamer and counts those whose processing has not
// completed, so a repository can wait for them before it stops.
class BaseRepo {
 public:
  BaseRepo(std::string unique_code, std::shared_ptr<runtime::Logger> logger,
           std::shared_ptr<output::Streamer> streamer, Clock& clock);

  // Replaces the item's completion callback with the in-flight count's.
  Result<void> Push(output::Item item);
  // Waits up to 2 s (checking every 500 ms) for the items in flight.
  void WaitForGracefulStop();
  int64_t InFlight() const { return in_flight_->load(); }
  const std::string& unique_code() const { return unique_code_; }
  output::Streamer& streamer() const { return *streamer_; }

 private:
  // Shared with the completion callbacks, which may outlive the repository.
  std::shared_ptr<std::atomic<int64_t>> in_flight_ = std::make_shared<std::atomic<int64_t>>(0);
  std::string unique_code_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<output::Streamer> streamer_;
  Clock& clock_;
};

// The payloads' codes joined with "|", in list order.
std::string UniqueCodeForBackends(const std::vector<std::shared_ptr<model::BackendPayload>>& list);

// `logger`, or the process's default logger when null.
std::shared_ptr<runtime::Logger> LoggerOrDefault(std::shared_ptr<runtime::Logger> logger);

// The demangled type name of a value, for log lines.
std::string TypeName(const std::type_info& type);

// What every kind's selector and constructor take of the run.
struct Deps {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<discover::DiscoveryManager> discovery;
  std::shared_ptr<Factory> factory;
  std::shared_ptr<model::HealthManager> health;  // passed on to the store clients only
  std::shared_ptr<model::EventManager> events;
  std::string org_id;
  Clock* clock = nullptr;  // the system clock when null
  // The run's compaction client, for S3 metric files; none in the graph generation.
  std::shared_ptr<model::ICompactorClient> compactor;

  Clock& GetClock() const { return clock != nullptr ? *clock : SystemClock(); }
  runtime::Logger& Log() const;
};

// ---- holder -------------------------------------------------------------------------------

// The current repository of one kind, replaced atomically.
template <class R>
class InternalRepo {
 public:
  std::shared_ptr<R> Get() const { return repo_.load(); }

  // Makes `next` current and stops the previous one unless both report the same code.
  void Update(runtime::Logger& logger, std::shared_ptr<R> next) {
    std::shared_ptr<R> previous = repo_.exchange(next);
    if (!previous || previous == next) return;
    if (next && next->UniqueCode() == previous->UniqueCode()) return;
    if (auto stopped = previous->Stop(); !stopped) {
      logger.Warn("Failed to stop previous repo with %s type and %q uniqueCode, err: %v",
                  TypeName(typeid(*previous)), previous->UniqueCode(), stopped.error());
    }
  }

 private:
  AtomicShared<R> repo_;
};

// ---- selection ----------------------------------------------------------------------------

// The discovery manager's view that every selector reads.
using Backends = std::optional<std::vector<std::shared_ptr<model::BackendPayload>>>;

// The selection rule, once for every kind. `kind` names the kind in the log lines ("log",
// "health" ...); `wanted` is the code the assignment stands for.
template <class R>
struct Selection {
  std::string_view kind;   // "log"
  std::string_view title;  // "Log"
  // The title of the "has changed" line when it differs ("Fqac" beside "FQAC").
  std::string_view changed_title = {};
  bool trace_missing = true;
  // The "has changed" line also names the new repository's code (the metric kind).
  bool changed_with_code = false;
  std::function<std::shared_ptr<R>()> no_op;
  std::function<Result<std::shared_ptr<R>>()> create;
};

template <class R>
Result<std::shared_ptr<R>> SelectRepo(runtime::Logger& logger, const Backends& backends,
                                      const std::string& wanted, const std::shared_ptr<R>& previous,
                                      const Selection<R>& s) {
  if (!backends || backends->empty()) {
    if (s.trace_missing) logger.Trace("No %s backend found. Returning NoOpRepo", s.kind);
    return s.no_op();
  }
  if (previous && previous->UniqueCode() == wanted) {
    logger.Trace("%s backend has not changed. Returning previous repo", s.title);
    logger.Trace("Previous %s repo type: %v, unique code: %s, new repo unique code: %s", s.kind,
                 previous->RepoType(), previous->UniqueCode(), wanted);
    return previous;
  }
  auto made = s.create();
  if (!made) return made;
  const std::string_view title = s.changed_title.empty() ? s.title : s.changed_title;
  if (s.changed_with_code) {
    logger.Debug(
        "%s backend has changed or initialized for the first time. New repo type: %v, unique "
        "code: %s",
        title, (*made)->RepoType(), (*made)->UniqueCode());
  } else {
    logger.Debug("%s backend has changed or initialized for the first time. New repo type: %v",
                 title, (*made)->RepoType());
  }
  return made;
}

}  // namespace fq::backend::repo
