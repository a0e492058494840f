// The compactor's own statistics: every interval the statistics of the server, the storage
// manager and the upload manager (in that order) are read and handed to the pusher with the
// fixed "incoming_lines.count" of 0. Without a pusher (backend disabled) they are computed and
// kept, pushed nowhere, with one warning.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/compaction/server/records.h"
#include "fq/model/observation.h"

namespace fq::runtime {
class Logger;
}
namespace fq::model {
class Pusher;
}

namespace fq::compaction {

using StatsPushFn = std::function<Result<void>(const std::map<std::string, double>& stats)>;

inline constexpr std::string_view kIncomingLinesCount = "incoming_lines.count";

// The batch of one push: a group per statistic (source "<tag>|systat|<host>|agent|-", source
// type "agent", stat type "value", the tag "metricCategory" = "systat") and the fixed group
// "incoming_lines.count" of 0 (source type "K8s", stat type "count"), all at `now_ns`. Values
// are rounded to two decimals, as a registry's snapshot reports them.
model::Observations StatsBatch(const std::string& tag, const std::string& host,
                               const std::map<std::string, double>& stats, int64_t now_ns);

// What else each push carries: the groups of the agent's own statistics (a registry's
// snapshot); none when empty.
using ExtraGroupsFn = std::function<std::shared_ptr<model::Observations>()>;

// Hands each tick's statistics to the backend pusher as one batch, the extra groups first; a
// group without a stat type gets "value".
StatsPushFn PushThrough(std::shared_ptr<model::Pusher> pusher, std::string tag, std::string host,
                        Clock& clock, ExtraGroupsFn extra = {});

class CompactorStats {
 public:
  CompactorStats(std::string tag, StatsPushFn pusher, std::shared_ptr<runtime::Logger> logger,
                 Duration interval, std::vector<std::shared_ptr<server::StatsSource>> sources,
                 Clock* clock = nullptr);
  ~CompactorStats();

  std::string Name() const { return "compactor-server-stats"; }
  Result<void> Start(const Context& ctx);
  // Signals the task; a tick under way finishes on its own.
  Result<void> Stop(const Context& deadline);
  // The statistics of the last tick.
  std::map<std::string, double> Last() const;

 private:
  void Run();

  std::string tag_;
  StatsPushFn pusher_;
  std::shared_ptr<runtime::Logger> logger_;
  Duration interval_;
  std::vector<std::shared_ptr<server::StatsSource>> sources_;
  Clock& clock_;
  std::atomic<bool> running_{false};
  Context stop_ctx_;
  CancelFunc stop_;
  Task task_;
  mutable std::mutex mu_;
  std::map<std::string, double> last_;
};

}  // namespace fq::compaction
