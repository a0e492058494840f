// Checks of the input nodes.
#include <set>

#include "fq/base/format.h"
#include "fq/config/v3/messages.h"
#include "fq/config/v3/rules.h"
#include "fq/text/filter/filter.h"
#include "fq/base/regex.h"

namespace fq::config::v3::rules {
namespace {

// The labels of the graph's filters, and the source attributes they stand for.
const text::filter::LabelMap& FilterLabelMappings() {
  // Each inner pair runs from the label used in the graph to the source's own key, so under K8s
  // the label k8s_pod_name stands for pod_name. The table is built on the first call, and later
  // calls return the same object.
  static const text::filter::LabelMap table = {
      {"K8s",
       {{"k8s_pod_name", "pod_name"},
        {"k8s_namespace", "namespace_name"},
        {"k8s_controller_kind", "controllerKind"},
        {"k8s_container_name", "container_name"},
        {"k8s_container_image", "container_image"}}},
      {"K8sTraffic", {{"k8s_namespace", "namespace_name"}}},
      {"Docker", {{"docker_image_name", "image"}, {"docker_container_name", "name"}}},
  };
  return table;
}

// ValidateInputFQK8sMetricsNode compares against the size of this set, so a type added here must
// also be excluded before that check reports that nothing is left.
const std::set<std::string, std::less<>>& K8sMetricTypes() {
  static const std::set<std::string, std::less<>> kinds = {"cadvisor", "node_exporter", "kubelet"};
  return kinds;
}

}  // namespace

void ValidateInputFileNode(const Node& n, ValidationError& r, const FQSetting& settings) {
  const Input& in = n.Input;
  if (in.InputFile.Path.empty()) r.AddNodeError(n.Name, "path", msg::kRequired);
  // Every pattern is compiled even after one fails, so a single run reports all the bad ones. The
  // message counts from 1: a bad first pattern is number 1, though its index is 0.
  for (size_t i = 0; i < in.Exclude.size(); ++i) {
    auto re = fq::Regex::Compile(in.Exclude[i]);
    if (!re) {
      r.AddNodeError(n.Name, "exclude",
                     Sprintf(msg::kBadExclude, i + 1, in.Exclude[i], re.error()));
    }
  }
  // Only an explicitly set path satisfies this. GetPersistingCursorSettings would fill in a
  // default path, but the check reads the raw setting and does not see that default.
  if (in.EnablePersistingCursor &&
      (!settings.PersistingCursorSettings || !settings.PersistingCursorSettings->Path)) {
    r.AddNodeError(n.Name, "persisting_cursor_settings.path", msg::kCursorPathRequired);
  }
}

void ValidateIncludeExcludeFilters(const Node& n, std::string_view source_type,
                                   ValidationError& r) {
  // Both loops share these options. The prefix comes out as "k8s_labels.", with its dot.
  const std::vector<text::filter::Option> options = {
      text::filter::WithConversionLabelMap(FilterLabelMappings()),
      text::filter::WithK8sPodLabelsFilterPrefix(Sprintf("%s.", "k8s_labels")),
  };
  for (const auto& entry : n.Input.Include) {
    if (auto v = text::filter::Validate("include", source_type, entry, options); !v) {
      r.AddNodeError(n.Name, "include", v.error());
    }
  }
  for (const auto& entry : n.Input.Exclude) {
    if (auto v = text::filter::Validate("exclude", source_type, entry, options); !v) {
      r.AddNodeError(n.Name, "exclude", v.error());
    }
  }
}

void ValidateInputDemoNode(const Node& n, ValidationError& r) {
  const InputDemo& d = n.Input.InputDemo;
  // Zero counts as missing for both durations and for the count, so a demo node cannot ask for 0
  // in any of them.
  if (d.ErrorInterval.count() == 0) {
    r.AddNodeError(n.Name, "error_interval", msg::kDurationRequired);
  }
  if (d.Speed.count() == 0) r.AddNodeError(n.Name, "speed", msg::kDurationRequired);
  if (d.ErrorCount == 0) r.AddNodeError(n.Name, "error_count", msg::kRequired);
}

void ValidateInputExecNode(const Node& n, ValidationError& r) {
  const InputExec& e = n.Input.InputExec;
  if (e.Command.empty()) r.AddNodeError(n.Name, "command", msg::kRequired);
  if (e.RunInterval.count() == 0) {
    r.AddNodeError(n.Name, "run_interval", msg::kDurationRequired);
  }
}

void ValidateListenerNode(const Node& n, ValidationError& r) {
  // Both ends are allowed. Port 0 is refused, so a listener cannot leave the choice of port to the
  // system.
  if (n.Port < 1 || n.Port > 65535) {
    r.AddNodeError(n.Name, "port", msg::kPortRange);
  }
  const InputPort& p = n.Input.InputPort;
  if (p.ReadTimeout.count() < 0) r.AddNodeError(n.Name, "read_timeout", msg::kNegative);
  // The read size is judged for these two types alone, while the port and the read timeout are
  // judged whatever the type.
  if ((n.Type == "tcp_input" || n.Type == "udp_input") && p.ReadSize < 0) {
    r.AddNodeError(n.Name, "read_size", msg::kNegative);
  }
  if (n.Type == "udp_input" && n.TLS) {
    r.AddNodeError(n.Name, "tls", msg::kUDPTLS);
  }
}

void ValidateReportInterval(const Node& n, ValidationError& r) {
  if (n.Input.InputStats.ReportInterval.count() < 0) {
    r.AddNodeError(n.Name, "report interval", msg::kNegative);
  }
}

void ValidateInputFQK8sMetricsNode(const Node& n, ValidationError& r) {
  ValidateReportInterval(n, r);
  if (!n.Input.Include.empty()) r.AddNodeError(n.Name, "include", msg::kCannotBeUsed);
  bool invalid = false;
  // A set, so that repeats count once: kubelet listed three times gives size 1 and is not taken
  // for excluding all three types.
  std::set<std::string, std::less<>> excluded;
  for (const auto& e : n.Input.Exclude) {
    if (!K8sMetricTypes().contains(e)) {
      r.AddNodeError(n.Name, "exclude", msg::kInvalidMetricType);
      invalid = true;
    } else {
      excluded.insert(e);
    }
  }
  // With an unknown type in the list that error comes first; the all-excluded message waits until
  // each entry is a known type.
  if (!invalid && excluded.size() == K8sMetricTypes().size()) {
    r.AddNodeError(n.Name, "exclude", msg::kAllMetricTypesExcluded);
  }
}

}  // namespace fq::config::v3::rules
