// The statistics collectors: each Collect sets one gauge per figure it reads and registers every
// gauge it makes in the registries it is given, where callers read the values (a snapshot of a
// registry, or the statistics server's view of the default one).
//
//   stats::SystemStats system({.logger = &logger}, tag, std::chrono::seconds(60));
//   auto own = metrics::NewRegistry("fq-system-stats-tailer", logger);
//   system.Collect({own, metrics::DefaultRegistry()});
//   auto batch = own->Snapshot();
//   ...
//   system.Stop();  // after the collecting task has ended
//
// Differences and rates are measured against the previous reading, which each collector keeps
// in an expiring cache: readings live five collection intervals, so after a long pause a
// collector starts over as on its first call. Collect is called from one task at a time; Stop
// once, after the last Collect.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/regex.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/registry.h"
#include "fq/model/source_def.h"
#include "fq/platform/host/proc.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::platform::kubernetes {
class Client;
}  // namespace fq::platform::kubernetes

namespace fq::stats {

// The registries a gauge is registered in when it is made, in order.
using Registries = std::vector<std::shared_ptr<metrics::R>>;

// What every collector takes of the run.
struct CollectorEnv {
  runtime::Logger* logger = nullptr;  // required; outlives the collector
  Clock* clock = &SystemClock();
  // The process table and kernel counters: "/proc", or a fixture tree.
  std::filesystem::path proc_root = "/proc";
  // The environment settings; the process's when absent.
  const runtime::Vars* vars = nullptr;

  std::string Var(std::string_view name) const {
    return vars ? vars->Get(name) : runtime::env::Get(name);
  }
};

inline constexpr Duration kDefaultCollectionInterval = std::chrono::seconds(60);

// `interval` when positive; otherwise 60 s, with a warning naming `who`.
Duration CollectionIntervalOr60s(runtime::Logger& logger, std::string_view who, Duration interval);

// A previous reading, as the caches keep it.
struct Reading {
  platform::host::CPUTimes cpu;
  WallTime time{};
  uint64_t count = 0;
};
using ReadingCache = cache::ExpiringCache<std::string, Reading>;

// The gauges of one collector by label, made on first use.
class GaugeMap {
 public:
  // The gauge under `key`, made with `attr` (its label the parts joined by "/") and registered
  // in `registries` when new; an existing gauge is never registered again.
  std::shared_ptr<metrics::Gauge> Get(const Registries& registries, const std::string& key,
                                      const std::vector<std::string>& label_parts,
                                      const std::string& tag, model::ObservationAttributes attr) {
    return Add(registries, key, label_parts, tag, std::move(attr));
  }
  // The same, the attributes made by `make_attr` only when the gauge is new: the collectors
  // set every gauge at every collection, and make it once.
  template <std::invocable MakeAttr>
  std::shared_ptr<metrics::Gauge> Get(const Registries& registries, const std::string& key,
                                      const std::vector<std::string>& label_parts,
                                      const std::string& tag, MakeAttr&& make_attr) {
    if (auto found = Find(key)) return found;
    return Add(registries, key, label_parts, tag, make_attr());
  }
  // Forgets every gauge (they stay registered).
  void Clear();
  // Deregisters every gauge from the registries and forgets it.
  void DeregisterFrom(const Registries& registries);
  // Label -> value, for tests and diagnostics.
  std::map<std::string, double> Values() const;
  size_t size() const;

 private:
  std::shared_ptr<metrics::Gauge> Find(const std::string& key) const;
  // Makes and registers the gauge unless `key` already has one.
  std::shared_ptr<metrics::Gauge> Add(const Registries& registries, const std::string& key,
                                      const std::vector<std::string>& label_parts,
                                      const std::string& tag, model::ObservationAttributes attr);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<metrics::Gauge>> gauges_;
};

// The attributes as trace lines show them.
std::string AttrText(const model::ObservationAttributes& attr);

// The agent process itself: the allocator's figures, its task count, the four collection
// figures (always 0: the agent has no garbage collector) when switched on, and its processor
// use in millicores.
class AgentStats {
 public:
  AgentStats(CollectorEnv env, std::string tag, bool collect_gc_info, int32_t pid,
             Duration interval);
  ~AgentStats();
  std::string Name() const { return "AgentStatsCollector"; }
  void Collect(const Registries& registries);
  void Stop();
  std::map<std::string, double> Values() const { return gauges_.Values(); }

 private:
  void Set(const Registries& registries, const std::string& label, double value);
  void CollectCPU(const Registries& registries);

  CollectorEnv env_;
  std::string tag_;
  bool collect_gc_info_;
  int32_t pid_;
  platform::host::Proc proc_;
  GaugeMap gauges_;
  std::unique_ptr<ReadingCache> cache_;
};

// The host: processor use per processor and on average, memory, network and disk byte counters
// (summed over whole disks) and the number of running processes.
class SystemStats {
 public:
  SystemStats(CollectorEnv env, std::string tag, Duration interval);
  ~SystemStats();
  std::string Name() const { return "SystemStatsCollector"; }
  void Collect(const Registries& registries);
  void Stop();
  std::map<std::string, double> Values() const { return gauges_.Values(); }

 private:
  void Set(const Registries& registries, const std::string& label, double value);

  CollectorEnv env_;
  std::string tag_;
  platform::host::Proc proc_;
  GaugeMap gauges_;
  std::unique_ptr<ReadingCache> cache_;
};

// What the Docker collector and the self CPU tracker need of a container engine. The lead
// binds it to the agent's Docker Engine client; tests give a fake.
struct EngineContainer {
  std::string ID;
  std::vector<std::string> Names;
  std::string Image;
};
struct EngineStatsSample {
  std::string OSType;  // "linux", "windows"
  std::string Body;    // one statistics record as JSON
};
class ContainerEngine {
 public:
  virtual ~ContainerEngine() = default;
  // The running containers.
  virtual Result<std::vector<EngineContainer>> ListContainers(const Context& ctx) = 0;
  // One statistics sample (not a stream); a body over `max_body_bytes` is an error.
  virtual Result<EngineStatsSample> ContainerStats(const Context& ctx, std::string_view id,
                                                   size_t max_body_bytes) = 0;
  // Drops idle connections; the engine stays usable.
  virtual Result<void> Close() = 0;
};

inline constexpr size_t kDefaultMaxEngineBodyBytes = 16u << 20;

// Every running container of the engine: processor, memory, disk and network figures, the
// gauges of containers that stopped deregistered at the next Collect.
class DockerStats {
 public:
  // `engine` may be null: every Collect then does nothing.
  DockerStats(CollectorEnv env, std::string tag, std::shared_ptr<ContainerEngine> engine,
              size_t max_body_bytes = kDefaultMaxEngineBodyBytes);
  std::string Name() const { return "DockerStatsCollector"; }
  Result<void> Collect(const Context& ctx, const Registries& registries);
  void Stop();
  // "<image>-<id12>/<metric>" -> value.
  std::map<std::string, double> Values() const;

 private:
  Result<void> Parse(const Registries& registries, const EngineStatsSample& sample,
                     const EngineContainer& container);
  void Set(const Registries& registries, const EngineContainer& container,
           const std::string& metric, double value);

  CollectorEnv env_;
  std::string tag_;
  std::shared_ptr<ContainerEngine> engine_;
  size_t max_body_bytes_;
  std::map<std::string, std::unique_ptr<GaugeMap>> containers_;  // by container ID
};

// A process group compiled: who is selected, and who of them is left out again.
struct ProcessMatcher {
  std::vector<std::string> users;
  std::vector<std::shared_ptr<const Regex>> cmds;
};
struct ProcessFilter {
  ProcessMatcher include;
  ProcessMatcher exclude;
};
// One filter per group; a group whose command pattern does not compile is skipped with a
// warning naming the pattern.
std::vector<ProcessFilter> ProcessGroupsToFilter(runtime::Logger& logger,
                                                 const std::vector<model::ProcessGroup>& groups);
// At most 25 characters, every run of white space replaced by "_".
std::string SanitizeAlias(std::string_view text);

// The processor and memory use of the processes a filter selects.
class ProcessStats {
 public:
  ProcessStats(CollectorEnv env, std::string tag, Duration interval);
  ~ProcessStats();
  std::string Name() const { return "ProcessStatsCollector"; }
  void Collect(const Registries& registries, const ProcessFilter& filter);
  void Stop();
  // "<alias>,user=<user>,pid=<pid>/<metric>" -> value.
  std::map<std::string, double> Values() const;

  struct Process {
    std::string User, Cmd, Exe, Alias;
    int32_t Pid = 0;
  };
  // The processes the filter selects, with their aliases.
  std::vector<Process> Select(const ProcessFilter& filter) const;

 private:
  CollectorEnv env_;
  std::string tag_;
  platform::host::Proc proc_;
  std::map<int32_t, std::unique_ptr<GaugeMap>> processes_;
  std::unique_ptr<ReadingCache> cache_;
};

// The processor and memory use of every container of every pod of the agent's node, as the
// cluster's metrics API reports it. Pods are told apart by namespace and name.
class KubernetesStats {
 public:
  // `client` may be null: every Collect then does nothing. `custom_attributes` are added to
  // every gauge's tags where the pod has no tag of that name.
  KubernetesStats(CollectorEnv env, std::string tag,
                  std::shared_ptr<platform::kubernetes::Client> client,
                  std::map<std::string, std::string> custom_attributes = {},
                  size_t max_body_bytes = kDefaultMaxEngineBodyBytes);
  std::string Name() const { return "KubernetesStatsCollector"; }
  Result<void> Collect(const Context& ctx, const Registries& registries);
  // Deregisters every gauge from the registries and forgets it.
  void Stop(const Registries& registries);
  // "<namespace>#<pod>#<container>/<metric>" -> value.
  std::map<std::string, double> Values() const;

 private:
  CollectorEnv env_;
  std::string tag_;
  std::shared_ptr<platform::kubernetes::Client> client_;
  std::map<std::string, std::string> custom_attributes_;
  size_t max_body_bytes_;
  std::map<std::string, std::unique_ptr<GaugeMap>> containers_;  // by namespace|pod|container
};

// A resource quantity ("250m", "3500Ki", "1.5Gi", "2e3") in its base unit.
Result<double> ParseQuantity(std::string_view text);

}  // namespace fq::stats
