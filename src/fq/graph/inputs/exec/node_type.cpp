// The exec input: runs a command at an interval and reads its output.
#include "fq/config/v3/rules.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> ExecSourceDef(const adaptor::SourceDefRuntime& runtime,
                                       const adaptor::MemoryInputSources&,
                                       const config::v3::Node& node) {
  const auto& exec = node.Input.InputExec;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "Exec";
  def.ExecName = node.Name;
  def.ExecCommand = exec.Command;
  def.ExecScript = node.Script;
  def.ExecInterval = exec.RunInterval;
  def.Attributes = runtime.custom_attributes;
  adaptor::ApplyOnboarding(runtime, def);
  return def;
}

nodespec::Component ExecInputForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Exec Input", "Runs a command at an interval and reads its output.", true);
  return f::Rows(b, f::RowsOf<config::v3::InputExec>({{.name = "command",
                                                       .marks = f::kNoOrder | f::kRequired,
                                                       .help = "Command to run."},
                                                      {.name = "run_interval",
                                                       .marks = f::kNoOrder | f::kRequired,
                                                       .help = "Time between two runs."}}))
      // The script is a key of the node itself.
      .Field({.name = "script",
              .type = "text",
              .marks = f::kNoOrder | f::kAdvanced,
              .help = "Script the command runs."})
      .Done();
}

}  // namespace

NodeType ExecInputNodeType() {
  return InputNodeType("exec_input", ExecSourceDef)
      .Listed(StandardInput({"log"}, "beta"))
      .WithForm(ExecInputForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateInputExecNode>);
}

}  // namespace fq::graph::inputs
