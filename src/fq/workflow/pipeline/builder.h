// Turns one pipeline definition (one workflow x one source group) into log and stat pipes,
// sharing what it can: one workflow-level pipe (owning the workflow's three stat pipes) per
// workflow, one source-level pipe per group, one source-workflow pipe per pair, and per pair one
// pipe per rule plus the log and event forwarders.
//
//   Builder b(rt, 60s, 3h, generator);
//   auto fresh = b.BuildPipes(workflow, pool, def);   // register these with the router
//   ...
//   b.RemoveSource(group, workflow);                  // once per workflow of the group
//
// A build either happens whole or not at all: when a processor cannot be made (its row is
// missing, its constructor fails) the error names it and nothing of the build is kept or linked
// to running pipes. Every operation runs on the manager's task, one at a time.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/pipeline_def.h"
#include "fq/workflow/pipeline/filter_factory.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/pipeline/runtime.h"
#include "fq/workflow/pipeline/stat_pipe.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::pipeline {

inline constexpr std::string_view kKeySeparator = "_:#:_";
inline constexpr Duration kDefaultRecordingInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultMetricRetention = std::chrono::hours(3);
inline constexpr Duration kThresholdCheckInterval = std::chrono::seconds(5);
inline constexpr Duration kWorkflowStatInterval = std::chrono::seconds(60);
inline constexpr Duration kConfigTestInterval = std::chrono::seconds(2);
inline constexpr int64_t kDefaultLogBufferSize = 262144;
inline constexpr Duration kDefaultLogBufferFlushInterval = std::chrono::seconds(60);
inline constexpr int64_t kSecurityBufferSize = 16384;
inline constexpr int64_t kRegexRecorderLines = 5;
inline constexpr int64_t kDefaultHistogramLimit = 100;

// "<workflow>_:#:_<group>"
std::string PipeKey(std::string_view workflow, std::string_view group);

// FQ_LOG_BUFFER_SIZE as a size ("1MB" is 1000000, "1.5k" 1500, "2KiB" 2048); 262144 when
// empty or unreadable. FQ_LOG_BUFFER_FLUSH_INTERVAL as a duration text ("30s"); 60 s otherwise.
int64_t LogBufferSize(const runtime::Vars& vars);
Duration LogBufferFlushInterval(const runtime::Vars& vars);
// FQ_MAX_HISTOGRAMS_PER_PROCESSOR as an integer; 100 when it is not one.
int64_t HistogramLimit(const runtime::Vars& vars);
// A threshold's maximum duration, given in milliseconds (fractions cut); 0 when absent.
Duration MillisToDuration(const std::optional<double>& ms);

// The definition as log lines print it, the source's secrets masked.
std::string PipelineDefText(const model::PipelineDef& def);

class Builder {
 public:
  Builder(std::shared_ptr<const BuilderRuntime> rt, Duration recording_interval,
          Duration metric_retention, std::shared_ptr<model::SourceGenerator> generator);

  // The new pipes the caller registers with the router: the workflow-level pipe when this call
  // set the workflow up, then the source-level pipe when it made one.
  Result<std::vector<std::shared_ptr<ptypes::LogPipe>>> BuildPipes(
      const std::shared_ptr<ptypes::WorkflowContext>& workflow,
      std::shared_ptr<LogObjectPool> pool, const model::PipelineDef& def);
  // Forgets the group's shared pipes and the pair's keys; stops nothing.
  void RemoveSource(std::string_view group, std::string_view workflow);

  // For the manager and tests.
  bool HasWorkflow(std::string_view name) const { return workflows_.contains(name); }
  bool HasSourceLevelPipe(std::string_view group) const { return sources_.contains(group); }
  bool HasRulePipes(std::string_view key) const { return log_rules_.contains(key); }
  bool HasLogForwarder(std::string_view key) const { return log_forwarders_.contains(key); }
  bool HasEventForwarder(std::string_view key) const { return event_forwarders_.contains(key); }
  const PipeRuntime& Pipes() const { return pipe_rt_; }

 private:
  struct SourceLevelProviders {
    std::shared_ptr<ptypes::LogPipe> pipe;
    std::map<std::string, std::shared_ptr<ptypes::LogPipe>, std::less<>> per_workflow;
    std::shared_ptr<ptypes::ContextProvider> context_recorder;
    std::shared_ptr<ptypes::LogProcessor> archive_recorder;
    std::shared_ptr<ptypes::LogProcessor> incoming_line_tracker;
  };
  // The tag and logical source every metric-reporting processor gets.
  struct Identity {
    std::string tag;
    std::string logical_source;
    model::TagsData custom;
  };
  using Processors = std::vector<std::shared_ptr<ptypes::LogProcessor>>;
  using PipeList = std::vector<std::shared_ptr<ptypes::LogPipe>>;

  Identity IdentityOf(const model::PipelineDef& def) const;
  Result<std::shared_ptr<DefaultLogPipe>> WorkflowLevelPipe(ptypes::WorkflowContext& c,
                                                            const std::shared_ptr<LogObjectPool>& pool,
                                                            const model::PipelineDef& def,
                                                            const Identity& id,
                                                            std::shared_ptr<ptypes::StatCollector> threshold_input);
  Result<std::shared_ptr<ptypes::LogProcessor>> Make(std::string_view constructor,
                                                     std::string name,
                                                     ptypes::ProcessorArgs args) const;
  Result<Processors> Filters(std::string_view name, const std::vector<model::FilterDef>& defs,
                             std::string_view time_kind, const model::PipelineDef& def) const;
  Result<std::shared_ptr<SourceLevelProviders>> SourceLevelPipe(
      ptypes::WorkflowContext& c, const std::shared_ptr<LogObjectPool>& pool,
      const model::PipelineDef& def, const Identity& id);
  Result<std::shared_ptr<DefaultLogPipe>> SourceWorkflowPipe(
      ptypes::WorkflowContext& c, const std::shared_ptr<LogObjectPool>& pool,
      const model::PipelineDef& def, const Identity& id);
  Result<std::shared_ptr<DefaultLogPipe>> LogForwarderPipe(ptypes::WorkflowContext& c,
                                                           const model::PipelineDef& def,
                                                           const Identity& id);
  Result<std::shared_ptr<DefaultLogPipe>> EventForwarderPipe(ptypes::WorkflowContext& c,
                                                             const model::PipelineDef& def,
                                                             const Identity& id);
  model::ObservationAttributes ForwardAttributes(const ptypes::WorkflowContext& c,
                                                 const model::PipelineDef& def,
                                                 const Identity& id, std::string_view what,
                                                 std::string_view log_type) const;
  std::shared_ptr<DefaultLogPipe> Pipe(std::string name, const ptypes::WorkflowContext& c,
                                       std::vector<LogPipeOption> options) const;

  // Rule pipes, in kind order: regexes, ratios, traces, securities, top-Ks, cluster.
  Result<PipeList> RulePipes(ptypes::WorkflowContext& c, const std::shared_ptr<LogObjectPool>& pool,
                             const Identity& id, const model::PipelineDef& def);
  Result<std::shared_ptr<ptypes::LogPipe>> RegexRulePipe(ptypes::WorkflowContext& c,
                                                         const model::RegexRule& rule,
                                                         const std::shared_ptr<LogObjectPool>& pool,
                                                         const model::PipelineDef& def,
                                                         Processors filters, const Identity& id);
  Result<std::shared_ptr<ptypes::LogPipe>> RatioRulePipe(ptypes::WorkflowContext& c,
                                                         const model::RatioRule& rule,
                                                         const std::shared_ptr<LogObjectPool>& pool,
                                                         const model::PipelineDef& def,
                                                         Processors filters, const Identity& id);
  Result<std::shared_ptr<ptypes::LogPipe>> TraceRulePipe(ptypes::WorkflowContext& c,
                                                         const model::TraceRule& rule,
                                                         const std::shared_ptr<LogObjectPool>& pool,
                                                         const model::PipelineDef& def,
                                                         Processors filters, const Identity& id);
  Result<std::shared_ptr<ptypes::LogPipe>> SecurityRulePipe(
      ptypes::WorkflowContext& c, const model::SecurityRule& rule,
      const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def,
      Processors filters);
  Result<std::shared_ptr<ptypes::LogPipe>> TopKRulePipe(ptypes::WorkflowContext& c,
                                                        const model::TopKRule& rule,
                                                        const std::shared_ptr<LogObjectPool>& pool,
                                                        const model::PipelineDef& def);
  Result<std::shared_ptr<ptypes::LogPipe>> ClusterRulePipe(
      ptypes::WorkflowContext& c, const model::ClusterRule& rule,
      const std::shared_ptr<LogObjectPool>& pool, const model::PipelineDef& def,
      Processors filters);
  // The regex stage of a pattern: a parser with its capture names when it has a group, else a
  // filter.
  Result<std::shared_ptr<ptypes::LogProcessor>> RegexStage(const std::string& pipe_name,
                                                           const RegexPtr& pattern,
                                                           bool parser) const;

  Duration Interval(Duration rule_interval) const;
  Duration Retention(Duration rule_retention) const;
  std::string RulePipeName(const model::PipelineDef& def,
                           std::initializer_list<std::string_view> parts) const;

  std::shared_ptr<const BuilderRuntime> rt_;
  PipeRuntime pipe_rt_;
  Duration recording_interval_;
  Duration metric_retention_;
  std::map<std::string, std::shared_ptr<SourceLevelProviders>, std::less<>> sources_;
  std::map<std::string, std::shared_ptr<ptypes::WorkflowContext>, std::less<>> workflows_;
  std::set<std::string, std::less<>> log_rules_, log_forwarders_, event_forwarders_;
  std::shared_ptr<model::AttributeProvider> attributes_;
  std::shared_ptr<model::SourceGenerator> generator_;
};

}  // namespace fq::workflow::pipeline
