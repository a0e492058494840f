/*
 * Checks each workflow's name and its references against the names the other sections define, and
 * test-compiles the command patterns of process groups. ValidateWorkflows walks the workflows and
 * hands each to CheckReferences, passing along the state that spans workflows: which one archived
 * last and which one claimed the health and heartbeat inputs. Problems are appended to the shared
 * list and the walk goes on.
 */
#include "fq/config/v2/workflow_validation.h"

#include <optional>
#include <set>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/tables.h"

namespace fq::config::v2 {
namespace {

// A reference to a pack parameter that is filled in later; never looked up.
bool IsParamPlaceholder(std::string_view text) { return ParamPlaceholderPattern().Match(text); }

bool IsWorkflowNameChar(char c) { return ascii::IsAlnum(c) || c == '_' || c == '-'; }

// Who took the single-workflow inputs so far, across workflows.
struct Claims {
  std::optional<std::string> health;
  std::optional<std::string> heartbeat;
};

void CheckReferences(const std::string& name, const WorkflowConfig& w, const Config& config,
                     const WorkflowReferences& refs, const ValidationSwitches& switches,
                     std::optional<std::string>& archive_workflow, Claims& claims,
                     multierr::Error& errs) {
  std::set<std::string_view> processors;
  for (const auto& p : w.Processors) {
    // Skipped before the duplicate test too, so the same placeholder may appear more than once.
    if (IsParamPlaceholder(p)) continue;
    if (!refs.processors.contains(p)) errs.Append(Errorf(msg::kProcessorUndefined, p, name));
    if (!processors.insert(p).second) errs.Append(Errorf(msg::kProcessorTwice, p, name));
  }
  for (const auto& l : w.InputLabels) {
    if (IsParamPlaceholder(l)) continue;
    if (!refs.labels.contains(l)) errs.Append(Errorf(msg::kLabelUndefined, l, name));
  }
  if (w.InputLabels.empty()) errs.Append(Errorf(msg::kNoInputLabels, name));
  for (const auto& d : w.Destinations) {
    if (IsParamPlaceholder(d)) continue;
    const bool archive = refs.archives.contains(d);
    if (!archive && !refs.triggers.contains(d) && !refs.streams.contains(d)) {
      errs.Append(Errorf(msg::kDestinationUndefined, d, name));
    }
    if (archive) {
      // One workflow may use several archives; a second workflow may not use any. The holder moves
      // on after an error, so archiving workflows a, b and c give the pairs a/b and b/c.
      if (archive_workflow && *archive_workflow != name) {
        errs.Append(Errorf(msg::kTwoArchiveWorkflows, *archive_workflow, name));
      }
      archive_workflow = name;
    }
  }
  for (const auto& t : w.Thresholds) {
    if (IsParamPlaceholder(t)) continue;
    if (!refs.thresholds.contains(t)) errs.Append(Errorf(msg::kThresholdUndefined, t, name));
  }
  for (const auto& l : w.InputLabels) {
    if (l.empty()) continue;
    // Health is tested first, so a label in both sets counts for health alone.
    if (refs.health_labels.contains(l)) {
      if (!claims.health) {
        claims.health = name;
      } else {
        errs.Append(Errorf(msg::kHealthTwice, *claims.health));
      }
    } else if (refs.heartbeat_labels.contains(l)) {
      if (!claims.heartbeat) {
        claims.heartbeat = name;
      } else {
        errs.Append(Errorf(msg::kHeartbeatTwice, *claims.heartbeat));
      }
    }
  }
  if (!w.Filter.empty() && !refs.filters.contains(w.Filter) && !IsParamPlaceholder(w.Filter)) {
    errs.Append(Errorf(msg::kFilterUndefinedInWorkflow, w.Filter, name));
  }
  for (const auto& c : w.Conditions) {
    // Points into config.WorkflowConditions; there is no break below, so the last match stays.
    const WorkflowCondition* found = nullptr;
    for (const auto& wc : config.WorkflowConditions) {
      if (wc.Name == c) found = &wc;  // the later of two namesakes counts
    }
    if (found == nullptr) {
      errs.Append(Errorf(msg::kConditionUndefined, c, name));
    } else if (c.empty()) {
      // Reached only if a condition with an empty name is defined; otherwise an empty reference is
      // reported as undefined above.
      errs.Append(Errorf(msg::kConditionEmptyName, name));
    } else if (found->Type != kConditionOnDemand && found->Type != kConditionSourceVersionChange) {
      errs.Append(Errorf(msg::kConditionType, found->Type, c, name));
    }
  }
  ValidateFiltersExists(refs.filters, w.Filters, Sprintf(msg::kWorkflowReferrer, name), false,
                        switches, errs);
}

}  // namespace

void ValidateWorkflows(const Config& config, const WorkflowReferences& refs,
                       const ValidationSwitches& switches, multierr::Error& errs) {
  // Declared outside the loop because these rules compare one workflow with those before it.
  std::optional<std::string> archive_workflow;
  Claims claims;
  for (const auto& [name, w] : config.Workflows) {
    if (name == kAgentStatsWorkflow || name == kK8sTrafficWorkflow) {
      errs.Append(Errorf(msg::kReservedWorkflow, name));
    }
    for (char c : name) {
      if (!IsWorkflowNameChar(c)) {
        errs.Append(Errorf(msg::kWorkflowName, name));
        // One error per name, however many characters are wrong.
        break;
      }
    }
    // Names are still checked when references are skipped.
    if (switches.skip_references) continue;
    CheckReferences(name, w, config, refs, switches, archive_workflow, claims, errs);
  }
}

void ValidateProcessGroups(const std::vector<ProcessGroup>& groups, multierr::Error& errs) {
  for (const auto& g : groups) {
    for (const auto& cmd : g.Include.Cmds) {
      // The compiled pattern is thrown away; only its error matters here.
      if (auto re = Regex::Compile(cmd); !re) errs.Append(Errorf(msg::kIncludeCmd, re.error()));
    }
    for (const auto& cmd : g.Exclude.Cmds) {
      if (auto re = Regex::Compile(cmd); !re) errs.Append(Errorf(msg::kExcludeCmd, re.error()));
    }
  }
}

}  // namespace fq::config::v2
