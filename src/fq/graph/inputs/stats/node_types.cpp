// The statistics and health inputs: one per graph each, reporting the agent, the host, its
// containers, the pipeline's traffic and the health of components and nodes.
#include "fq/config/v3/rules.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

namespace f = nodespec::forms;

// A form with the report interval alone.
nodespec::Component ReportingForm(std::string title, std::string description) {
  return f::FormBuilder(std::move(title), std::move(description), true)
      .Field(f::kReportInterval)
      .Done();
}

// What the statistics inputs share: one per graph, reporting metrics at the node's interval.
NodeType StatsInput(std::string type, adaptor::SourceDefOf def, nodespec::Component (*form)()) {
  return InputNodeType(std::move(type), std::move(def))
      .Listed(DiagnosticsInput({"metric"}, "advanced"))
      .WithForm(form)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateReportInterval>);
}

// A health input: one per graph, reporting health.
NodeType HealthInput(std::string type, adaptor::SourceDefOf def, nodespec::Component (*form)()) {
  return InputNodeType(std::move(type), std::move(def))
      .Listed(DiagnosticsInput({"health"}, "advanced"))
      .WithForm(form);
}

}  // namespace

NodeType AgentStatsInputNodeType() {
  return StatsInput(
      "fq_agent_stats_input",
      [](const adaptor::SourceDefRuntime& runtime, const adaptor::MemoryInputSources&,
         const config::v3::Node& node) -> Result<model::SourceDef> {
        model::SourceDef def = adaptor::HostSourceDef(runtime);
        def.Type = "AgentStats";
        def.AgentStats = true;
        adaptor::SetStatInterval(node, def);
        return def;
      },
      [] { return ReportingForm("FQ Agent Stats Input", "Reports the agent's own statistics."); });
}

NodeType SystemStatsInputNodeType() {
  return StatsInput(
      "fq_system_stats_input",
      [](const adaptor::SourceDefRuntime& runtime, const adaptor::MemoryInputSources&,
         const config::v3::Node& node) -> Result<model::SourceDef> {
        model::SourceDef def = adaptor::HostSourceDef(runtime);
        def.Type = "SystemStats";
        def.SystemStats = true;
        adaptor::SetStatInterval(node, def);
        return def;
      },
      [] { return ReportingForm("FQ System Stats Input", "Reports the host's statistics."); });
}

NodeType ContainerStatsInputNodeType() {
  return StatsInput(
      "fq_container_stats_input",
      [](const adaptor::SourceDefRuntime& runtime, const adaptor::MemoryInputSources&,
         const config::v3::Node& node) -> Result<model::SourceDef> {
        model::SourceDef def = adaptor::HostSourceDef(runtime);
        def.Type = "ContainerStats";
        def.ContainerStats = true;
        adaptor::SetStatInterval(node, def);
        return def;
      },
      [] {
        return ReportingForm("FQ Container Stats Input",
                             "Reports the statistics of the host's containers.");
      });
}

NodeType PipelineIOStatsInputNodeType() {
  return InputNodeType("fq_pipeline_io_stats_input",
                       [](const adaptor::SourceDefRuntime& runtime,
                          const adaptor::MemoryInputSources&,
                          const config::v3::Node&) -> Result<model::SourceDef> {
                         model::SourceDef def = adaptor::HostSourceDef(runtime);
                         def.Type = "PipelineIOStats";
                         return def;
                       })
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
  return HealthInput(
      "fq_component_health_input",
      [](const adaptor::SourceDefRuntime& runtime, const adaptor::MemoryInputSources&,
         const config::v3::Node&) -> Result<model::SourceDef> {
        model::SourceDef def = adaptor::HostSourceDef(runtime);
        def.Type = "AgentComponentsHealth";
        def.AgentComponentsHealth = true;
        return def;
      },
      [] {
        return f::FormBuilder("FQ Component Health Input",
                              "Reports the health of the agent's components.", true)
            .Done();
      });
}

NodeType NodeHealthInputNodeType() {
  return HealthInput(
      "fq_node_health_input",
      [](const adaptor::SourceDefRuntime& runtime, const adaptor::MemoryInputSources&,
         const config::v3::Node&) -> Result<model::SourceDef> {
        model::SourceDef def = adaptor::HostSourceDef(runtime);
        def.Type = "AgentNodeHealth";
        def.AgentNodesHealth = true;
        return def;
      },
      [] {
        return f::FormBuilder("FQ Node Health Input", "Reports the health of the pipeline's nodes.",
                              true)
            .Done();
      });
}

}  // namespace fq::graph::inputs
