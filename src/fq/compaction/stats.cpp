#include "fq/compaction/stats.h"

#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction {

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
  auto [ctx, cancel] = WithCancel(Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

CompactorStats::~CompactorStats() {
  stop_();
  if (task_.joinable()) task_.Join();
}

void CompactorStats::Start() {
  if (running_.exchange(true)) return;
  if (!pusher_) {
    logger_->Warn("compactor: no backend pusher: statistics are computed but pushed nowhere");
  }
  task_ = runtime::StartTask(*logger_, "compactor-server-stats", [this] { Run(); });
}

Result<void> CompactorStats::Stop(const Context&) {
  bool expected = true;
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
  for (;;) {
    std::optional<WallTime> tick;
    if (Select({RecvCase((*ticker)->C(), tick), DoneCase(stop_ctx_)}) == 1) break;
    std::map<std::string, double> stats;
    for (const auto& source : sources_) {
      for (const auto& [name, value] : source->GetStats()) stats[name] = value;
    }
    stats["incoming_lines.count"] = 0;
    {
      std::lock_guard lock(mu_);
      last_ = stats;
    }
    if (!pusher_) continue;
    if (auto pushed = pusher_(stats); !pushed) {
      logger_->Error("Failed to push compactor metrics, err: %v", pushed.error());
    } else {
      logger_->Debug("Pushed compactor metrics: %v", stats.size());
    }
  }
  (*ticker)->Stop();
}

}  // namespace fq::compaction
