/*
 * Turns collected statistics into observation batches and runs the periodic task that collects
 * them. On each tick, Run merges what the sources report into one map, publishes a copy for Last
 * under mu_, then hands the map to pusher_. PushThrough builds such a pusher: it puts the extra
 * groups and the result of StatsBatch into one batch for the backend. Stop and the destructor both
 * cancel stop_ctx_ and join the task, which works on the object through a bare pointer.
 */
#include "fq/compaction/stats.h"

#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/metrics/registry.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction {

model::Observations StatsBatch(const std::string& tag, const std::string& host,
                               const std::map<std::string, double>& stats, int64_t now_ns) {
  const std::string source = Sprintf("%s|systat|%s|agent|-", tag, host);
  model::Observations batch;
  auto group = [&](std::string name, std::string source_type, std::string stat_type,
                   double value) {
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = std::make_shared<model::ObservationAttributes>();
    g->Attributes->Name = std::move(name);
    g->Attributes->Source = source;
    g->Attributes->SourceType = std::move(source_type);
    g->Attributes->SourceName = host;
    g->Attributes->StatType = std::move(stat_type);
    auto o = std::make_shared<model::Observation>();
    o->Timestamp = now_ns;
    // As a registry's snapshot reports a gauge.
    o->FloatValue = metrics::RoundTwoDecimals(value);
    g->Observations.push_back(std::move(o));
    // The batch and the caller share the group, so the loop below can still add a tag to it after
    // it was appended.
    batch.Groups.push_back(g);
    return g;
  };
  for (const auto& [name, value] : stats) {
    // Run puts this name into the map as well; skipping it here keeps the name to the one fixed
    // group added last. A map with "a" = 1.239 and this name gives two groups: "a" with 1.24, then
    // the fixed 0.
    if (name == kIncomingLinesCount) continue;
    group(name, "agent", "value", value)->Attributes->CustomTags["metricCategory"] = "systat";
  }
  group(std::string(kIncomingLinesCount), "K8s", "count", 0);
  return batch;
}

StatsPushFn PushThrough(std::shared_ptr<model::Pusher> pusher, std::string tag, std::string host,
                        Clock& clock, ExtraGroupsFn extra) {
  // The clock is captured by reference, so it must outlive the returned function; everything else
  // is owned by it.
  return [pusher = std::move(pusher), tag = std::move(tag), host = std::move(host), &clock,
          extra = std::move(extra)](const std::map<std::string, double>& stats) -> Result<void> {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            clock.Now().time_since_epoch())
                            .count();
    model::Observations batch;
    if (extra) {
      // The groups are moved out of the object that `extra` returned, so it must hand out a batch
      // nobody else still reads. A null result simply adds nothing.
      if (auto groups = extra()) batch = std::move(*groups);
    }
    auto own = StatsBatch(tag, host, stats, now);
    for (auto& g : own.Groups) batch.Groups.push_back(std::move(g));
    // Groups from StatsBatch already have a stat type, so only extra ones change here; null groups
    // and those without attributes pass through as they are.
    for (auto& g : batch.Groups) {
      if (g && g->Attributes && g->Attributes->StatType.empty()) g->Attributes->StatType = "value";
    }
    return pusher->BatchPush(batch);
  };
}

CompactorStats::CompactorStats(std::string tag, StatsPushFn pusher,
                               std::shared_ptr<runtime::Logger> logger, Duration interval,
                               std::vector<std::shared_ptr<server::StatsSource>> sources,
                               Clock* clock)
    : tag_(std::move(tag)),
      pusher_(std::move(pusher)),
      logger_(std::move(logger)),
      interval_(interval),
      sources_(std::move(sources)),
      clock_(clock != nullptr ? *clock : SystemClock()) {
  // Made here rather than in Start, so that the destructor can call stop_ on an object that was
  // never started.
  auto [ctx, cancel] = WithCancel(Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

CompactorStats::~CompactorStats() {
  stop_();
  if (task_.joinable()) task_.Join();
}

Result<void> CompactorStats::Start(const Context&) {
  // A second Start while running must not replace task_, which still holds the live task.
  if (running_.exchange(true)) return Ok();
  if (!pusher_) {
    logger_->Warn("compactor: no backend pusher: statistics are computed but pushed nowhere");
  }
  task_ = runtime::StartTask(*logger_, "compactor-server-stats", [this] { Run(); });
  return Ok();
}

Result<void> CompactorStats::Stop(const Context&) {
  bool expected = true;
  // Stop without a Start, or a repeated one, returns here. Otherwise the join below waits for a
  // tick under way, its push included.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  stop_();
  if (task_.joinable()) task_.Join();
  return Ok();
}

std::map<std::string, double> CompactorStats::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void CompactorStats::Run() {
  auto ticker = clock_.NewTicker(interval_);
  if (!ticker) {
    logger_->Error("compactor: statistics cannot tick, err: %v", ticker.error());
    return;
  }
  // A statistic once seen stays published with its last value.
  std::map<std::string, double> stats;
  RunEvery(stop_ctx_, **ticker, [&] {
    for (const auto& source : sources_) {
      // When two sources report the same name, the later one in sources_ wins.
      for (const auto& [name, value] : source->GetStats()) stats[name] = value;
    }
    stats["incoming_lines.count"] = 0;
    {
      // The lock covers just the copy, so Last never waits for a push. Storing before the push
      // also keeps Last current when the push fails or there is no pusher.
      std::lock_guard lock(mu_);
      last_ = stats;
    }
    if (!pusher_) return;
    // A failed push is logged and not queued; the next tick sends the values of that time.
    if (auto pushed = pusher_(stats); !pushed) {
      logger_->Error("Failed to push compactor metrics, err: %v", pushed.error());
    } else {
      logger_->Debug("Pushed compactor metrics: %v", stats.size());
    }
  });
}

}  // namespace fq::compaction
