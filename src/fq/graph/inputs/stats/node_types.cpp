// The statistics and health inputs: one per graph each, reporting the agent, the host, its
// containers, the pipeline's traffic and the health of components and nodes.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/stats/collectors.h"

namespace fq::graph::inputs {
namespace {

namespace f = nodespec::forms;

// The definition of a source of the agent's own reports: its type, the switch that turns its
// reports on (none for one that reports without), and whether the node sets its interval.
adaptor::SourceDefOf OwnReports(std::string source_type, bool model::SourceDef::*on,
                                bool node_interval) {
  return [source_type = std::move(source_type), on, node_interval](
             const adaptor::SourceDefRuntime& runtime, const adaptor::MemoryInputSources&,
             const config::v3::Node& node) -> Result<model::SourceDef> {
    model::SourceDef def = adaptor::HostSourceDef(runtime);
    def.Type = source_type;
    if (on != nullptr) def.*on = true;
    if (node_interval) adaptor::SetStatInterval(node, def);
    return def;
  };
}

// A statistics input: reports metrics at the node's interval.
NodeType StatsInput(std::string type, std::string source_type, bool model::SourceDef::*on,
                    std::string title, std::string description) {
  return InputNodeType(std::move(type), OwnReports(std::move(source_type), on, true))
      .Listed(DiagnosticsInput({"metric"}, "advanced"))
      .WithForm([title = std::move(title), description = std::move(description)] {
        return f::FormBuilder(title, description, true).Field(f::kReportInterval).Done();
      })
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateReportInterval>)
      .Defaulted({{.key = "report_interval",
                   .value = DurationValue(fq::stats::kDefaultCollectionInterval)}});
}

// A health input: reports health, with nothing to set.
NodeType HealthInput(std::string type, std::string source_type, bool model::SourceDef::*on,
                     std::string title, std::string description) {
  return InputNodeType(std::move(type), OwnReports(std::move(source_type), on, false))
      .Listed(DiagnosticsInput({"health"}, "advanced"))
      .WithForm([title = std::move(title), description = std::move(description)] {
        return f::FormBuilder(title, description, true).Done();
      });
}

}  // namespace

NodeType AgentStatsInputNodeType() {
  return StatsInput("fq_agent_stats_input", "AgentStats", &model::SourceDef::AgentStats,
                    "FQ Agent Stats Input", "Reports the agent's own statistics.");
}

NodeType SystemStatsInputNodeType() {
  return StatsInput("fq_system_stats_input", "SystemStats", &model::SourceDef::SystemStats,
                    "FQ System Stats Input", "Reports the host's statistics.");
}

NodeType ContainerStatsInputNodeType() {
  return StatsInput("fq_container_stats_input", "ContainerStats", &model::SourceDef::ContainerStats,
                    "FQ Container Stats Input", "Reports the statistics of the host's containers.");
}

NodeType PipelineIOStatsInputNodeType() {
  return InputNodeType("fq_pipeline_io_stats_input", OwnReports("PipelineIOStats", nullptr, false))
      .Listed(DiagnosticsInput({"metric"}, "advanced"))
      .WithForm([] {
        return f::FormBuilder(
                   "FQ Pipeline IO Stats Input",
                   "Reports the items and bytes that every node of the pipeline took and gave.",
                   true)
            .Done();
      });
}

NodeType ComponentHealthInputNodeType() {
  return HealthInput("fq_component_health_input", "AgentComponentsHealth",
                     &model::SourceDef::AgentComponentsHealth, "FQ Component Health Input",
                     "Reports the health of the agent's components.");
}

NodeType NodeHealthInputNodeType() {
  return HealthInput("fq_node_health_input", "AgentNodeHealth", &model::SourceDef::AgentNodesHealth,
                     "FQ Node Health Input", "Reports the health of the pipeline's nodes.");
}

}  // namespace fq::graph::inputs
