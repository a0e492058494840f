// Conversion of a workflow document into what the pipeline engine runs: the source definitions
// of the inputs a workflow selects, the named filter definitions, the workflow's rule
// definition, and one pipeline definition per source of the workflow. Nothing here keeps state
// between calls; the run is read through a narrow view.
//
//   auto groups = workflow.GetSources(cfg.GetInputsMap(cfg.Sources));
//   auto defs = adaptor::FromWorkflowToPipelineDef(view, tag, workflow, groups, cfg.Filters,
//                                                  cfg.ProcessingRules, cfg.WorkflowConditions);
//   if (!defs) return defs.error();   // "Failed to start discovery, err: %v" in the assembly
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/config/v2/filters.h"
#include "fq/config/v2/inputs.h"
#include "fq/config/v2/rules.h"
#include "fq/config/v2/workflows.h"
#include "fq/model/pipeline_def.h"
#include "fq/runtime/logger.h"

namespace fq::workflow::adaptor {

// What the conversion reads of the run; each getter is read when the conversion needs it.
class View {
 public:
  virtual ~View() = default;
  virtual bool Onboarding() const = 0;
  virtual std::map<std::string, std::string> CustomAttributes() const = 0;
  // "standalone", "processor" or "aggregator".
  virtual std::string AgentMode() const = 0;
  // The process-wide anomaly settings a rule without its own takes.
  virtual model::AnomalySettings AnomalyDefaults() const = 0;
  virtual std::string Host() const = 0;
  virtual runtime::Logger& Logger() const = 0;
};

// A view over fixed values, for tests and samples.
struct StaticView final : View {
  bool onboarding = false;
  std::map<std::string, std::string> attributes;
  std::string agent_mode = "standalone";
  model::AnomalySettings anomaly;
  std::string host = "host";
  std::shared_ptr<runtime::Logger> logger;  // the process's default when absent

  bool Onboarding() const override { return onboarding; }
  std::map<std::string, std::string> CustomAttributes() const override { return attributes; }
  std::string AgentMode() const override { return agent_mode; }
  model::AnomalySettings AnomalyDefaults() const override { return anomaly; }
  std::string Host() const override { return host; }
  runtime::Logger& Logger() const override;
};

using FilterDefMap = std::map<std::string, model::FilterDef>;

struct SourceDefs {
  std::vector<model::SourceDef> sources;
  FilterDefMap filter_defs;  // the pipelines' AllFilterDefs
};

// The sources of the input groups a workflow selects, in group order, and the filter
// definitions. Ports, file paths and Docker selections are made once per call, every other
// kind once per group that holds it. Two defaults are written into `groups`: the Kafka SASL
// mechanism "PLAIN" and, while onboarding, the 4-hour late-arrival default of file patterns.
Result<SourceDefs> GetSourceDefs(const View& view, std::string_view tag,
                                 std::vector<config::v2::Inputs>& groups,
                                 const std::vector<config::v2::Filter>& filters);

// Name -> definition of every filter of the section (a later one of a name wins); empty for
// an aggregator. A pattern that does not compile fails with
// "failed to compile pattern %q of filter %s, err: %v".
Result<FilterDefMap> CreateFilterDefs(const View& view,
                                      const std::vector<config::v2::Filter>& filters);

// The workflow's rules, always one record: the cluster rule and every rule of each kind that
// the workflow's processors name; while onboarding the cluster rule only, or the onboarding
// clustering rule when the workflow names none.
std::vector<model::RuleDef> FromRuleMapToRuleDefs(const View& view,
                                                  const config::v2::WorkflowConfig& workflow,
                                                  const FilterDefMap& filter_defs,
                                                  const config::v2::Rule& rules);

// One pipeline definition per source of the workflow.
Result<std::vector<model::PipelineDef>> FromWorkflowToPipelineDef(
    const View& view, std::string_view tag, const config::v2::WorkflowConfig& workflow,
    std::vector<config::v2::Inputs>& groups, const std::vector<config::v2::Filter>& filters,
    const config::v2::Rule& rules, const std::vector<config::v2::WorkflowCondition>& conditions);

// ---- the building blocks, shared with the other conversions ---------------------------------

// Split at every comma, pieces trimmed, empty pieces dropped.
std::map<std::string, bool> ConvertToLabelsSet(std::string_view labels);

// Absent gives absent. A "regex" transformer that does not compile is left out with an error
// line naming `owner`.
std::shared_ptr<const model::Enrichments> ConvertEnrichment(
    const View& view, const config::v2::Enrichments* enrichments, std::string_view owner);

// Absent gives absent. "failed to compile %s as source detection pattern, err: %v" and
// "failed to find named capture group 'field' in pattern %s for source detection".
Result<std::shared_ptr<const model::SourceDetection>> ConvertSourceDetection(
    const config::v2::SourceDetection* detection);

// While onboarding, kind "File" gets the 4-hour pattern default, written into `record`.
std::optional<model::LateArrivalHandling> ConvertLateArrivalHandling(
    const View& view, std::optional<config::v2::LateArrivalHandling>& record,
    std::string_view kind);

}  // namespace fq::workflow::adaptor
