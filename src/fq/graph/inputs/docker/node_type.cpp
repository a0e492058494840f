// The Docker input: the logs of the host's containers.
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

Result<model::SourceDef> DockerSourceDef(const adaptor::SourceDefRuntime& runtime,
                                         const adaptor::MemoryInputSources&,
                                         const config::v3::Node& node) {
  const auto& in = node.Input;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  def.Type = "Docker";
  def.Containers.Include = adaptor::ConvertDockerSourceSelectionFilterToV2(in.Include);
  def.Containers.Exclude = adaptor::ConvertDockerSourceSelectionFilterToV2(in.Exclude);
  def.LinePattern = in.LinePattern;
  def.AutoDetectLinePattern = in.AutoDetectLinePattern;
  def.EnableStackTrace = in.EnableStackTrace;
  return def;
}

nodespec::Component DockerInputForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("Docker Input", "Reads the logs of the host's containers.", true)
      .Field({.name = "include",
              .type = "[]text",
              .marks = f::kInSample,
              .placeholder = "docker_image_name=.*",
              .help = "Containers to read, by image or container name."})
      .Field({.name = "exclude",
              .type = "[]text",
              .marks = f::kInSample,
              .help = "Containers not to read."})
      .Field(f::Row{.name = "line_pattern",
                    .type = "regex",
                    .marks = f::kHidden,
                    .help = "Pattern of the first line of a multi-line record."})
      .Field(f::kAutoDetect)
      .Field(f::kBoostStacktrace)
      .Done();
}

void ValidateDockerInput(const config::v3::Node& n, config::v3::ValidationError& r,
                         const config::v3::FQSetting&) {
  config::v3::rules::ValidateIncludeExcludeFilters(n, "Docker", r);
}

}  // namespace

NodeType DockerInputNodeType() {
  return InputNodeType("docker_input", DockerSourceDef)
      .Listed(StandardInput({"log"}, "beta"))
      .WithForm(DockerInputForm)
      .Defaulted({{.key = "include", .words = "every container the engine runs"}})
      .Checked(ValidateDockerInput);
}

}  // namespace fq::graph::inputs
