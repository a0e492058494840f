/*
 * Turns batches of observations and single alert records into JSON observations. Both paths put
 * the rendered custom tags in place first and then hand the raw tags to FetchTag, which yields to
 * keys already there and sorts the rest into dedicated fields or the tag map. Only the batch path
 * filters by features; an alert is converted whatever its type.
 */
#include "fq/output/json_entries.h"

#include <string>

#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::output {
namespace {

// Sends the key to its dedicated field, unless the rendered custom tags already hold it.
void FetchTag(model::JSONObservation& e, const std::string& key, const std::string& value) {
  auto& tags = e.FlattenedObservation.CustomTags;
  if (tags.contains(key)) return;
  auto& s = e.CustomSourceTags;
  if (key == "pattern") {
    e.Pattern = value;
  } else if (key == "pattern_count") {
    e.PatternCount = value;
  } else if (key == "sentiment_score") {
    e.SentimentScore = value;
  } else if (key == "globPath") {
    s.FileGlobPath = value;
  } else if (key == "pod_name") {
    s.K8sPodName = value;
  } else if (key == "namespace_name") {
    s.K8sNamespace = value;
  } else if (key == "controllerKind") {
    s.K8sControllerKind = value;
  } else if (key == "controllerLogicalName") {
    s.K8sControllerLogicalName = value;
  } else if (key == "container_name") {
    s.K8sContainerName = value;
  } else if (key == "container_image") {
    s.K8sContainerImage = value;
  } else if (key == "containerName") {
    // Keys are matched exactly: containerName is Docker's, while container_name above is the
    // Kubernetes one.
    s.DockerContainerName = value;
  } else if (key == "imageName") {
    s.DockerImageName = value;
  } else if (key == model::kEcsClusterLabelKey) {
    s.ECSCluster = value;
  } else if (key == model::kEcsContainerNameLabelKey) {
    s.ECSContainerName = value;
  } else if (key == model::kEcsFamilyLabelKey) {
    s.ECSTaskFamily = value;
  } else if (key == model::kEcsVersionLabelKey) {
    s.ECSTaskVersion = value;
  } else {
    // Here the first value stays, since the key is found in the map next time: env=a on the
    // observation and env=b on its group give a. A dedicated field takes the last value instead,
    // so pod_name=a and then pod_name=b give b.
    tags[key] = value;
  }
}

bool Qualifies(const model::Observation& o, const model::ObservationAttributes& a,
               const model::Features& f) {
  // A string whose log type is not asked for may still pass as a metric when the observation also
  // has a float value; without one it is dropped.
  if (o.StringValue && f.Contains(a.LogType)) return true;
  if (!o.FloatValue) return false;
  // A heartbeat needs its own feature; "metric" alone does not admit it.
  if (a.Name == "heartbeat") return f.Contains("heartbeat");
  return f.Contains("metric");
}

}  // namespace

std::vector<model::JSONObservation> GetJSONEntries(const model::Observations& batch,
                                                   std::string_view tag,
                                                   const CustomTemplates& templates,
                                                   const std::function<std::string()>& host,
                                                   std::string_view config_id,
                                                   const model::Features& features) {
  std::vector<model::JSONObservation> out;
  const std::string public_id = PublicConfigID(config_id);
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    for (const auto& op : g->Observations) {
      if (!op || !Qualifies(*op, a, features)) continue;
      const model::Observation& o = *op;
      model::JSONObservation e;
      auto& f = e.FlattenedObservation;
      // Has to come before the FetchTag calls below, as the assignment replaces the whole map. The
      // tag, host and config id go to the templates and are not set on the entry itself.
      f.CustomTags = FetchCustomTags(g.get(), &o, tag, templates, host, public_id, false);
      // Bytes win over the string when both are present; a bare metric leaves the message empty.
      if (!o.Bytes.empty()) {
        f.LogMessage = std::string(o.Bytes.begin(), o.Bytes.end());
      } else if (o.StringValue) {
        f.LogMessage = *o.StringValue;
      }
      f.Name = a.Name;
      f.SourceName = a.SourceName;
      f.SourceType = a.SourceType;
      f.StatType = a.StatType;
      f.LogType = a.LogType;
      f.Timestamp = o.Timestamp / 1'000'000;
      f.MetricValue = o.FloatValue;
      for (const auto& [k, v] : o.Tags) FetchTag(e, k, v);
      for (const auto& [k, v] : a.CustomTags) FetchTag(e, k, v);
      out.push_back(std::move(e));
    }
  }
  return out;
}

model::JSONObservation AlertToJSON(const model::AlertRecord& alert,
                                   const model::ObservationAttributes& attributes,
                                   const std::map<std::string, std::string>& custom_tags,
                                   const std::function<std::string()>& host) {
  model::JSONObservation e;
  auto& f = e.FlattenedObservation;
  f.CustomTags = custom_tags;
  f.ConfigID = PublicConfigID(alert.ConfigID);
  f.Tag = alert.Tag;
  // Calling an empty std::function would throw, so a missing one gives an empty host.
  f.Host = host ? host() : std::string();
  f.Name = attributes.Name;
  f.SourceName = attributes.SourceName;
  f.SourceType = attributes.SourceType;
  f.StatType = attributes.StatType;
  f.LogType = attributes.LogType;
  f.Timestamp = alert.Timestamp * 1'000'000;
  f.LogMessage = alert.ThresholdDescription;
  f.FQAC = alert.FQAC;
  // Replaces all the source tags at once, so it has to precede the loop, whose FetchTag calls set
  // single fields in them.
  e.CustomSourceTags = alert.CustomSourceTags;
  for (const auto& [k, v] : attributes.CustomTags) FetchTag(e, k, v);
  return e;
}

}  // namespace fq::output
