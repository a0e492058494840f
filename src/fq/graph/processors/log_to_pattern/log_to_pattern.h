// The "log_to_pattern" node: log items are split into groups (by source, or by group-by
// expressions), each group's lines pass a per-group rate limit, are preprocessed into pattern
// texts and clustered by the group's own prefix-tree parser; the reporter emits the patterns
// with samples at every reporting period. The processor itself passes nothing on: a buffer
// node wraps it and the reporter flushes through that node.
//
//   auto p = NewLogToPatternProcessor(LogToPatternRuntime::From(services), "patterns", def);
//   node::NewBufferNode(rt, "patterns", *p, diagnostics, spec);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/clustering/drain/log_parser.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/group_by.h"
#include "fq/graph/processors/log_to_pattern/reporter.h"
#include "fq/graph/processors/log_to_pattern/runtime.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/registry.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/ratelimit/ratelimit.h"

namespace fq {
class Regex;
}  // namespace fq

namespace fq::graph::processors {

class LogToPatternProcessor final : public BufferProcessor {
 public:
  ~LogToPatternProcessor() override;

  fq::Health Health() override;
  std::string Name() const override { return name_; }
  ProcessResult Process(const Context& ctx, item::Item& item) override;
  // The lines of a batch as Process takes them one by one, with one clock reading for the
  // batch, and each run of lines of one group admitted, parsed and added to the reporter under
  // one hold of its group, its parser and the reporter.
  bool ProcessBatch(const Context& ctx, item::ItemSpan items,
                    std::vector<fq::Error>& failed) override;
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& ctx) override;
  void SetFlusher(Flusher* flusher) override;
  // The patterns leave at the reporter's ticks only.
  bool HandsOnLater() const override { return true; }

  const LogToPatternProcessorDef& Def() const { return def_; }
  PatternReporter& Reporter() { return *reporter_; }
  // Negative matches of the negative words, 0 when a positive word matches.
  double GetSentiment(std::string_view pattern) const;
  // The share of the group's lines let through since the last ask (1 when none came).
  double GetGroupPassRate(const std::string& group);
  size_t GroupCount() const;

 private:
  struct Group;
  friend Result<std::shared_ptr<LogToPatternProcessor>> NewLogToPatternProcessor(
      LogToPatternRuntime, std::string, LogToPatternProcessorDef);
  LogToPatternProcessor();

  // The line's group and whether it differs from the source's own name. Without group-by
  // expressions the name is read in place from the line's source map; otherwise it is built in
  // `key`.
  std::pair<std::string_view, bool> GroupName(item::LogItem& log, std::string& key) const;
  // The group's entry (made when the group is new) and, through `allowed`, whether its rate
  // limit lets the line through.
  // `now`: the line's time, the group's last sight.
  // A group found again by the task that saw it last comes back with `use` holding its parser
  // shared (no lock of the processor taken, no share of the group: the task's own record of it
  // keeps it); a group looked up in the map leaves `use` empty and its share in `keep`.
  // `admit` false finds the group only, leaving `allowed` and its last sight alone.
  Group* CheckGroupRateLimiter(std::string_view group, WallTime now, bool* allowed,
                               std::shared_lock<std::shared_mutex>& use,
                               std::shared_ptr<Group>& keep, bool admit = true);
  bool Admit(Group& g, WallTime now) const;
  // Admit for each of the next `n` lines of a run, in one step: how many of the first of them
  // are admitted (the rest are not); nothing where the group's limiter decides line by line.
  std::optional<size_t> AdmitFirst(Group& g, WallTime now, size_t n) const;
  // The group's entry (made when the group is new) with its parser held shared in `use`, for a
  // run of its lines; nullptr when the group was cleared under each of a few tries.
  Group* HoldGroup(std::string_view group, std::shared_lock<std::shared_mutex>& use,
                   std::shared_ptr<Group>& keep);
  // One run of a batch: `lines` of the group `group`, all at `now`.
  void ProcessRun(std::string_view group, bool has_aggregation,
                  std::span<item::LogItem* const> lines, WallTime now,
                  std::vector<fq::Error>& failed);
  // A failure of a line as Process reports it; `logged` leaves it out of `failed`.
  void FailLine(Error err, bool logged, std::vector<fq::Error>& failed);
  Result<void> RetireGroupCluster(const std::string& group,
                                  const clustering::drain::ClusterRef& cluster);
  void EvictGroup(const std::string& group);
  void EvictIdleGroups(WallTime now, Duration idle);
  static void ClearGroup(Group& group);
  void KeepTrack(const Error& err);
  // A line not eligible for clustering (`err`, at `now`): the first of a reporting period is
  // logged at once, the others counted and logged with their count by the first line of a later
  // period or by the stop, so that a source of such lines writes a line a period, not one each.
  void NoteNotEligible(const Error& err, WallTime now);
  void LogNotEligible();  // under not_eligible_mu_

  // Tells this processor's entries in the tasks' group caches from another's.
  const uint64_t id_;
  std::string name_;
  std::string processor_name_;
  LogToPatternProcessorDef def_;
  GroupByManagers group_by_;
  LogToPatternRuntime rt_;
  // Processor and aggregator agents group lines by their logical source (read once).
  bool by_logical_source_ = false;
  std::unique_ptr<LogToPatternLimiterRuntime> limiter_rt_;
  std::unique_ptr<PatternReporter> reporter_;
  std::atomic<bool> running_{false};
  std::shared_ptr<const Regex> negative_;
  std::shared_ptr<const Regex> positive_;
  mutable std::shared_mutex mu_;
  using Groups = std::map<std::string, std::shared_ptr<Group>, std::less<>>;
  Groups groups_;
  std::shared_ptr<metrics::Counter> hits_;
  std::shared_ptr<metrics::Counter> misses_;
  metrics::RateWindow* hits_window_ = nullptr;  // hits_'s, which keeps it alive
  mutable std::mutex last_err_mu_;
  std::optional<Error> last_err_;
  std::mutex not_eligible_mu_;
  WallTime not_eligible_next_{};            // when the next such line is logged at once
  int64_t not_eligible_held_ = 0;           // lines counted since the last logged one
  std::optional<Error> not_eligible_last_;  // the last of them
};

Result<std::shared_ptr<LogToPatternProcessor>> NewLogToPatternProcessor(
    LogToPatternRuntime rt, std::string name, LogToPatternProcessorDef def);

// The "log_to_pattern" node type.
NodeType LogToPatternNodeType();

}  // namespace fq::graph::processors
