/*
 * Builds four node types on one shared helper, which takes a type name, accepted inputs and form
 * texts and adds a catalogue entry and a form to what BackendOutputNodeType makes. Three functions
 * return that result as it is; the health one changes its entry afterwards.
 */
#include "fq/graph/outputs/backend_types.h"

#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/create.h"

namespace fq::graph::outputs {
namespace {

// A backend output's form: its title, what it sends and its documentation, no fields.
std::function<nodespec::Component()> BackendForm(std::string title, std::string description,
                                                 std::string type) {
  // Copies the strings into the closure, because the form is built when the function is called,
  // after these parameters are gone.
  return [=] {
    return nodespec::forms::FormBuilder(title, description, true).WithDocLink(type).Done();
  };
}

NodeType BackendOutput(std::string type, std::vector<std::string> in, std::string title,
                       std::string description) {
  // The form takes its own copy of the type name here, before the next statement moves the string
  // away.
  auto form = BackendForm(std::move(title), std::move(description), type);
  return BackendOutputNodeType(std::move(type))
      .Listed({.subcategories = {"fern quill"},
               .in = std::move(in),
               .release = "beta",
               .at_most_once = true})
      .WithForm(std::move(form));
}

}  // namespace

NodeType PatternsOutputNodeType() {
  return BackendOutput("fq_patterns_output", {"cluster_pattern_and_sample"}, "FQ Pattern Output",
                       "Sends patterns to the backend.");
}

NodeType ArchiveBackendOutputNodeType() {
  return BackendOutput("fq_archive_output", {"log"}, "FQ Log Output",
                       "Sends logs to the backend's archive.");
}

NodeType MetricsOutputNodeType() {
  return BackendOutput("fq_metrics_output", {"heartbeat", "metric"}, "FQ Metric Output",
                       "Sends metrics to the backend.");
}

NodeType HealthOutputNodeType() {
  auto t = BackendOutput("fq_health_output", {"health"}, "FQ Health Output",
                         "Sends health records to the backend.");
  // Replaces the whole list set by BackendOutput, so "fern quill" has to be named again to stay.
  t.entry->NodeSubcategories = {"diagnostics", "fern quill"};
  t.entry->Config.Visibility = "advanced";
  return t;
}

}  // namespace fq::graph::outputs
