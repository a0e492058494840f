// The file input: tails the files that match a path.
#include "fq/config/v3/rules.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::inputs {
namespace {

// Takes the definition HostSourceDef returns and overwrites it from three places of the node: the
// input itself, its InputFile part (path, Docker mode, separate sources) and LogInputCommons (both
// ingestion time switches). A field not assigned here keeps what HostSourceDef gave it.
Result<model::SourceDef> FileSourceDef(const adaptor::SourceDefRuntime& runtime,
                                       const adaptor::MemoryInputSources&,
                                       const config::v3::Node& node) {
  const auto& in = node.Input;
  model::SourceDef def = adaptor::HostSourceDef(runtime);
  // The factory picks the input by this source type, so the text has to match the type's entry in
  // its table.
  def.Type = "File";
  def.Path = in.InputFile.Path;
  def.Files.Exclude = in.Exclude;
  def.LinePattern = in.LinePattern;
  def.DockerMode = in.InputFile.DockerMode;
  def.AutoDetectLinePattern = in.AutoDetectLinePattern;
  def.EnableStackTrace = in.EnableStackTrace;
  def.EnablePersistingCursor = in.EnablePersistingCursor;
  def.SeparateSource = in.InputFile.SeparateSource;
  def.AddIngestionTime = in.LogInputCommons.AddIngestionTime;
  def.SkipIngestionTimeOnFailure = in.LogInputCommons.SkipIngestionTimeOnFailure;
  def.Attributes = runtime.custom_attributes;
  // Comes last so that it gets the filled definition; an assignment after it could overwrite what
  // it set.
  adaptor::ApplyOnboarding(runtime, def);
  return def;
}

// Holds the same rows in the same order as the "file_input" entry of InputForms(). Neither is
// built from the other, so a changed row has to be changed in both.
nodespec::Component FileInputForm() {
  namespace f = nodespec::forms;
  return f::FormBuilder("File Input", "Tails the files that match a path.", true)
      .WithDocLink("file_input")
      .Field({.name = "path",
              .type = "filePath",
              .marks = f::kRequired,
              .placeholder = "/billing/logfolder1/*.log",
              .help = "Path of the files to tail; wildcards are allowed."})
      .Field({.name = "exclude",
              .type = "[]text",
              .placeholder = "/billing/logfolder1/dev.log",
              .help = "Paths of files not to tail."})
      .Field(f::kLinePattern)
      .Field(f::kAutoDetect)
      .Field(f::kBoostStacktrace)
      .Field(f::kPersistCursor)
      .Field(f::Marked(f::kIngestionTime, f::kHidden))
      .Field(f::Marked(f::kSkipIngestionTime, f::kHidden))
      .Field({.name = "docker_mode",
              .type = "bool",
              .marks = f::kHidden,
              .help = "Reads the files as container engine log files."})
      .Field({.name = "separate_source",
              .type = "bool",
              .marks = f::kHidden,
              .help = "Makes every matching file a source of its own."})
      .Done();
}

}  // namespace

// Hands over the functions themselves, not their results, so nothing is built or checked by this
// call's arguments.
NodeType FileInputNodeType() {
  return InputNodeType("file_input", FileSourceDef)
      .Listed(StandardInput({"log"}, "beta"))
      .WithForm(FileInputForm)
      .Checked(config::v3::rules::ValidateInputFileNode);
}

}  // namespace fq::graph::inputs
