/*
 * Turns the comma-separated labels text on inputs into lookups: the set of labels, the inputs
 * grouped under each label, and the input kind behind each label. Grouping goes through
 * ParseLabels, which trims the pieces, while the label-to-kind map splits with SplitCommas and
 * keeps blanks. GetInputsMap passes one map through SetLogInputs and SetStatInputs, and both
 * create a group the first time a label turns up. A new input kind has to be added to several
 * lists here by hand, since each function names the kinds it covers.
 */
#include "fq/config/v2/labels.h"

#include "fq/base/ids.h"
#include "fq/base/utf8.h"
#include "fq/codec/record.h"

namespace fq::config::v2 {
namespace {

// Returns views into the given text, so the text must outlive the result. There is one more piece
// than there are commas: "a,,b" gives "a", "" and "b", "a," gives "a" and "", and an empty text
// gives one empty piece.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(',', start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The labels text of an entry of a labelled list.
template <class T>
const std::string& EntryLabels(const T& entry) {
  return entry.LogInputCommons.Labels;
}
// Fluentd entries keep their labels inside a nested port record. For this type overload resolution
// prefers the plain function to the template, so generic callers need no special case.
const std::string& EntryLabels(const FluentdInput& entry) {
  return entry.FQPortCollector.LogInputCommons.Labels;
}

// Calls `fn(labels)` for every labelled list entry of the inputs.
template <class Fn>
void ForEachLabelledEntry(const Inputs& in, Fn&& fn) {
  // A generic lambda, because each list has its own element type; EntryLabels evens out where the
  // labels sit.
  auto each = [&](const auto& list) {
    for (const auto& e : list) fn(EntryLabels(e));
  };
  each(in.InputFiles);
  each(in.WinEvents);
  each(in.Ports);
  each(in.Containers);
  each(in.Execs);
  each(in.Demos);
  each(in.Kubernetes);
  each(in.ECSContainers);
  each(in.FQPortCollectors);
  each(in.FluentdInputs);
  each(in.EventHubs);
  each(in.KafkaConsumers);
  each(in.S3SQSInputs);
  each(in.CloudwatchInputs);
  each(in.OTLPs);
  each(in.PubSubConsumers);
  each(in.NATSConsumers);
}

// Appends a copy of every entry to the list of the same kind in each of its labels' groups.
template <class T>
void GroupEntries(std::map<std::string, Inputs>& groups, const std::vector<T>& entries,
                  std::vector<T> Inputs::*list) {
  for (const T& e : entries) {
    // Indexing creates the group when the label is new. Each group gets its own copy of the entry,
    // so an entry labelled "a,b" ends up in two groups, and a label written twice adds the entry
    // twice.
    for (const auto& label : ParseLabels(EntryLabels(e))) (groups[label].*list).push_back(e);
  }
}

// The record switched on in each of its labels' groups.
template <class T>
void GroupSwitched(std::map<std::string, Inputs>& groups, const T& record,
                   const std::string& labels, T Inputs::*field) {
  for (const auto& label : ParseLabels(labels)) {
    T& target = groups[label].*field;
    // The record is assigned, not merged. Enabled is set after the copy, because the copy would
    // otherwise bring the record's own switch along. A record with empty labels text lands in the
    // group of the empty label.
    target = record;
    target.Enabled = true;
  }
}

void SetLogInputs(std::map<std::string, Inputs>& groups, const Inputs& in) {
  GroupEntries(groups, in.Ports, &Inputs::Ports);
  GroupEntries(groups, in.InputFiles, &Inputs::InputFiles);
  GroupEntries(groups, in.Kubernetes, &Inputs::Kubernetes);
  for (const auto& label : ParseLabels(in.K8sTraffic.Labels)) {
    // Copied as it stands, so here the group keeps the switch value of the input, unlike the
    // records that go through GroupSwitched.
    groups[label].K8sTraffic = in.K8sTraffic;
  }
  GroupEntries(groups, in.ECSContainers, &Inputs::ECSContainers);
  GroupEntries(groups, in.WinEvents, &Inputs::WinEvents);
  GroupEntries(groups, in.Containers, &Inputs::Containers);
  GroupEntries(groups, in.Execs, &Inputs::Execs);
  GroupEntries(groups, in.Demos, &Inputs::Demos);
  GroupEntries(groups, in.FQPortCollectors, &Inputs::FQPortCollectors);
  GroupEntries(groups, in.FluentdInputs, &Inputs::FluentdInputs);
  GroupEntries(groups, in.EventHubs, &Inputs::EventHubs);
  GroupEntries(groups, in.KafkaConsumers, &Inputs::KafkaConsumers);
  GroupEntries(groups, in.S3SQSInputs, &Inputs::S3SQSInputs);
  // The group's record keeps the input's labels, filters and switches for the adaptor.
  GroupSwitched(groups, in.K8sEvents, in.K8sEvents.LogInputCommons.Labels, &Inputs::K8sEvents);
  GroupEntries(groups, in.CloudwatchInputs, &Inputs::CloudwatchInputs);
  GroupEntries(groups, in.OTLPs, &Inputs::OTLPs);
  GroupEntries(groups, in.PubSubConsumers, &Inputs::PubSubConsumers);
  GroupEntries(groups, in.NATSConsumers, &Inputs::NATSConsumers);
}

void SetStatInputs(std::map<std::string, Inputs>& groups, const Inputs& in) {
  GroupSwitched(groups, in.SystemStats, in.SystemStats.Labels, &Inputs::SystemStats);
  GroupSwitched(groups, in.ContainerStats, in.ContainerStats.Labels, &Inputs::ContainerStats);
  GroupSwitched(groups, in.KubernetesStats, in.KubernetesStats.Labels, &Inputs::KubernetesStats);
  GroupSwitched(groups, in.AgentStats, in.AgentStats.Labels, &Inputs::AgentStats);
  GroupSwitched(groups, in.AgentComponentsHealth, in.AgentComponentsHealth.Labels,
                &Inputs::AgentComponentsHealth);
  GroupSwitched(groups, in.AgentHeartbeat, in.AgentHeartbeat.Labels, &Inputs::AgentHeartbeat);
  // Labels sit on the process groups, not on the record around them, so each label's record is
  // built up piece by piece. With group 1 labelled "a,b" and group 2 labelled "b", label a gets
  // group 1 and label b gets both, each with the shared interval.
  for (const ProcessGroup& g : in.ProcessStats.ProcessGroups) {
    for (const auto& label : ParseLabels(g.Labels)) {
      ProcessStats& target = groups[label].ProcessStats;
      target.Enabled = true;
      target.Interval = in.ProcessStats.Interval;
      target.ProcessGroups.push_back(g);
    }
  }
}

}  // namespace

std::vector<std::string> ParseLabels(std::string_view text) {
  std::vector<std::string> out;
  // Trimming happens on the views and the result is copied into strings, so the returned labels do
  // not depend on the text passed in. For example " a , b" gives "a" and "b".
  for (std::string_view piece : SplitCommas(text)) out.emplace_back(utf8::TrimSpace(piece));
  return out;
}

NameSet AllLabels(const Inputs& in) {
  NameSet out;
  auto add = [&](const std::string& labels) {
    // ParseLabels returns a fresh vector, which is why its strings can be moved into the set.
    for (auto& label : ParseLabels(labels)) out.insert(std::move(label));
  };
  add(in.SystemStats.Labels);
  add(in.ContainerStats.Labels);
  add(in.KubernetesStats.Labels);
  add(in.AgentStats.Labels);
  add(in.K8sEvents.LogInputCommons.Labels);
  add(in.AgentComponentsHealth.Labels);
  add(in.AgentHeartbeat.Labels);
  add(in.K8sTraffic.Labels);
  for (const auto& g : in.ProcessStats.ProcessGroups) add(g.Labels);
  ForEachLabelledEntry(in, add);
  return out;
}

// Both steps fill the same map, so a label shared by a file input and a statistics record gives
// one Inputs value holding both.
std::map<std::string, Inputs> GetInputsMap(const Inputs& inputs) {
  std::map<std::string, Inputs> groups;
  SetLogInputs(groups, inputs);
  SetStatInputs(groups, inputs);
  return groups;
}

std::map<std::string, std::string> GetInputLabelsToTypesMap(const Inputs& in) {
  std::map<std::string, std::string> out;
  auto mark = [&](const std::string& labels, std::string_view key) {
    // Plain assignment makes the last kind marked win, so the order of the calls below is part of
    // the result: a label on both system_stats and files maps to "files". Text "a, b" gives the
    // keys "a" and " b", blank included.
    for (std::string_view label : SplitCommas(labels)) out[std::string(label)] = key;
  };
  // A single record that the document leaves empty is not scanned.
  auto single = [&]<class T>(const T& record, const std::string& labels, std::string_view key) {
    // Without this test, a record nobody filled in would still mark the empty label with its kind,
    // because empty text splits into one empty piece.
    if (!codec::DescriptorOf<T>().IsEmpty(&record)) mark(labels, key);
  };
  auto list = [&](const auto& entries, std::string_view key) {
    for (const auto& e : entries) mark(EntryLabels(e), key);
  };
  single(in.SystemStats, in.SystemStats.Labels, "system_stats");
  single(in.ContainerStats, in.ContainerStats.Labels, "container_stats");
  single(in.KubernetesStats, in.KubernetesStats.Labels, "kubernetes_stats");
  single(in.AgentStats, in.AgentStats.Labels, "agent_stats");
  single(in.K8sEvents, in.K8sEvents.LogInputCommons.Labels, "k8s_events");
  single(in.K8sTraffic, in.K8sTraffic.Labels, "k8s_traffic");
  single(in.AgentComponentsHealth, in.AgentComponentsHealth.Labels, "agent_components_health");
  single(in.AgentHeartbeat, in.AgentHeartbeat.Labels, "agent_heartbeat");
  list(in.InputFiles, "files");
  list(in.WinEvents, "winevents");
  list(in.Ports, "ports");
  list(in.Containers, "containers");
  list(in.Execs, "execs");
  list(in.Demos, "demos");
  list(in.Kubernetes, "kubernetes");
  list(in.ECSContainers, "ecs");
  list(in.FQPortCollectors, "fq_ports");
  list(in.EventHubs, "eventhubs");
  list(in.KafkaConsumers, "kafkas");
  list(in.S3SQSInputs, "s3_sqs");
  list(in.CloudwatchInputs, "cloudwatches");
  list(in.OTLPs, "otlp");
  list(in.PubSubConsumers, "pubsubs");
  list(in.NATSConsumers, "nats");
  // Fluentd entries hold their labels one record deeper and the process groups in a list of
  // their own; neither is scanned.
  single(in.Docker, in.Docker.LogInputCommons.Labels, "docker_containers");
  return out;
}

// Values are the labels texts as written, one for each entry and not split at commas. A kind
// without entries gets no key at all, so callers must be ready for a missing one.
std::map<std::string, std::vector<std::string>> Inputs::GetAllLabels() const {
  std::map<std::string, std::vector<std::string>> out;
  auto add = [&](std::string_view type, const auto& entries) {
    for (const auto& e : entries) out[std::string(type)].push_back(EntryLabels(e));
  };
  add("K8s", Kubernetes);
  add("ECS", ECSContainers);
  add("Docker", Containers);
  add("File", InputFiles);
  add("Port", Ports);
  return out;
}

std::string InputExec::GetName() const {
  if (!Name.empty()) return Name;
  // A new id is made on each call, so an unnamed input gets a different name every time; a caller
  // that needs a stable name has to keep the first result.
  return "script_" + KSUID();
}

}  // namespace fq::config::v2
