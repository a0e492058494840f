// The demo input: sample lines with bursts of errors.
#include "fq/config/v3/rules.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> DemoSourceDef(const adaptor::SourceDefRuntime& runtime,
                                       const adaptor::MemoryInputSources&,
                                       const config::v3::Node& node) {
  const auto& demo = node.Input.InputDemo;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "Demo";
  def.DemoName = node.Name;
  def.DemoSpeed = demo.Speed;
  def.DemoErrorInterval = demo.ErrorInterval;
  def.DemoErrorCount = demo.ErrorCount;
  def.Attributes = runtime.custom_attributes;
  adaptor::ApplyOnboarding(runtime, def);
  return def;
}

nodespec::Component DemoInputForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Demo Input", "Generates sample lines with errors at an interval.", true);
  return f::Rows(b,
                 f::RowsOf<config::v3::InputDemo>({{.name = "speed",
                                                    .marks = f::kNoOrder | f::kRequired,
                                                    .help = "Time between two lines."},
                                                   {.name = "error_interval",
                                                    .marks = f::kNoOrder | f::kRequired,
                                                    .help = "Time between two bursts of errors."},
                                                   {.name = "error_count",
                                                    .marks = f::kNoOrder | f::kRequired,
                                                    .help = "Error lines in a burst."}}))
      .Done();
}

}  // namespace

NodeType DemoInputNodeType() {
  return InputNodeType("demo_input", DemoSourceDef)
      .Listed(StandardInput({"log"}, "beta"))
      .WithForm(DemoInputForm)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateInputDemoNode>);
}

}  // namespace fq::graph::inputs
