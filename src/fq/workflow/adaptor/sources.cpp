// Source definitions of the inputs a workflow selects.
#include <set>

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/base/utf8.h"
#include "fq/workflow/adaptor/adaptor.h"

namespace fq::workflow::adaptor {
namespace v2 = config::v2;

runtime::Logger& StaticView::Logger() const {
  return logger ? *logger : runtime::GetDefaultLogger();
}

std::map<std::string, bool> ConvertToLabelsSet(std::string_view labels) {
  std::map<std::string, bool> set;
  size_t start = 0;
  while (start <= labels.size()) {
    size_t comma = labels.find(',', start);
    if (comma == std::string_view::npos) comma = labels.size();
    auto piece = utf8::TrimSpace(labels.substr(start, comma - start));
    if (!piece.empty()) set[std::string(piece)] = true;
    start = comma + 1;
  }
  return set;
}

namespace {

model::EnrichmentField ConvertField(const View& view, const v2::EnrichmentField& in,
                                    std::string_view owner) {
  model::EnrichmentField out;
  out.FieldName = in.FieldName;
  for (const auto& t : in.Transformers) {
    auto made = model::NewTransformer(t.Source, t.Target, t.Type);
    if (!made) {
      view.Logger().Error("Left out transformer of enrichment field %q in %s, err: %v",
                          in.FieldName, owner, made.error());
      continue;
    }
    out.Transformers.push_back(std::move(*made));
  }
  return out;
}

template <class Out, class In>
void Base(const View& view, Out& out, const In& in, std::string_view owner) {
  static_cast<model::EnrichmentField&>(out) = ConvertField(view, in.EnrichmentField, owner);
}

}  // namespace

std::shared_ptr<const model::Enrichments> ConvertEnrichment(const View& view,
                                                            const v2::Enrichments* in,
                                                            std::string_view owner) {
  if (in == nullptr) return nullptr;
  auto out = std::make_shared<model::Enrichments>();
  out->FailureBehavior =
      in->FailureBehavior.empty() ? std::string(model::kSkipFailingFields) : in->FailureBehavior;
  if (in->FromPath) {
    auto p = std::make_shared<model::FromPath>();
    for (const auto& m : in->FromPath->FieldMappings) {
      model::PathFieldMappings o;
      Base(view, o, m, owner);
      o.Pattern = m.Pattern;
      p->FieldMappings.push_back(std::move(o));
    }
    out->FromPath = std::move(p);
  }
  if (in->FromK8s) {
    auto p = std::make_shared<model::FromK8s>();
    p->PodIdentifierPattern = in->FromK8s->PodIdentifierPattern;
    for (const auto& m : in->FromK8s->FieldMappings) {
      model::K8sFieldMappings o;
      Base(view, o, m, owner);
      o.PodAttribute = m.PodAttribute;
      p->FieldMappings.push_back(std::move(o));
    }
    out->FromK8s = std::move(p);
  }
  if (in->DynamicFields) {
    auto p = std::make_shared<model::DynamicFields>();
    for (const auto& m : in->DynamicFields->FieldMappings) {
      model::DynamicFieldMappings o;
      Base(view, o, m, owner);
      o.Value = m.Value;
      o.JSONPath = m.JSONPath;
      o.FallbackValue = m.FallbackValue;
      p->FieldMappings.push_back(std::move(o));
    }
    out->DynamicFields = std::move(p);
  }
  if (in->FromLogs) {
    auto p = std::make_shared<model::FromLogs>();
    for (const auto& m : in->FromLogs->FieldMappings) {
      model::LogsFieldMappings o;
      Base(view, o, m, owner);
      o.Pattern = m.Pattern;
      o.JSONPath = m.JSONPath;
      o.FallbackValue = m.FallbackValue;
      p->FieldMappings.push_back(std::move(o));
    }
    out->FromLogs = std::move(p);
  }
  return out;
}

Result<std::shared_ptr<const model::SourceDetection>> ConvertSourceDetection(
    const v2::SourceDetection* in) {
  if (in == nullptr) return std::shared_ptr<const model::SourceDetection>();
  auto out = std::make_shared<model::SourceDetection>();
  out->SourceType = in->SourceType;
  out->Optional = in->Optional;
  out->ProcessingMode = in->ProcessingMode.empty() ? "json" : in->ProcessingMode;
  const std::string& mode = out->ProcessingMode;
  for (const auto& [field, value] : in->FieldMappings) {
    if (mode == "json" || mode == "attribute") {
      out->FieldMappings[field] = model::SourceDetectionMapping{value, nullptr};
    } else if (mode == "regex") {
      if (value == "-") {
        out->FieldMappings[field] = model::SourceDetectionMapping{value, nullptr};
        continue;
      }
      auto re = Regex::Compile(value);
      if (!re) return Errorf("failed to compile %s as source detection pattern, err: %v", value,
                             re.error());
      if ((*re)->GroupIndex("field") < 0) {
        return Errorf(
            "failed to find named capture group 'field' in pattern %s for source detection",
            value);
      }
      out->FieldMappings[field] = model::SourceDetectionMapping{value, std::move(*re)};
    }
  }
  return std::shared_ptr<const model::SourceDetection>(std::move(out));
}

std::optional<model::LateArrivalHandling> ConvertLateArrivalHandling(
    const View& view, std::optional<v2::LateArrivalHandling>& record, std::string_view kind) {
  if (kind == "File" && view.Onboarding()) {
    const v2::LateArrivalHandlingOptions patterns{std::chrono::hours(4), true};
    if (!record) {
      model::LateArrivalHandling out;
      out.Patterns = model::LateArrivalHandlingOptions{patterns.IgnoreAfter,
                                                       patterns.ReportWithOriginalTimestamp};
      return out;
    }
    if (!record->Patterns) record->Patterns = patterns;
  }
  if (!record) return std::nullopt;
  model::LateArrivalHandling out;
  if (record->RuleMetrics) out.RuleMetrics = model::LateArrivalHandlingOptions{
      record->RuleMetrics->IgnoreAfter, std::nullopt};
  if (record->Patterns)
    out.Patterns = model::LateArrivalHandlingOptions{record->Patterns->IgnoreAfter,
                                                     record->Patterns->ReportWithOriginalTimestamp};
  return out;
}

namespace {

// What every builder of one call shares.
struct Call {
  const View& view;
  std::string tag;
  std::string host;
  bool onboarding = false;
  const FilterDefMap& filter_defs;
  std::map<std::string, std::string> attributes;
  std::set<std::string> seen;
  std::vector<model::SourceDef> out;

  model::SourceDef New(std::string_view type) const {
    model::SourceDef d;
    d.Tag = tag;
    d.Host = host;
    d.Type = std::string(type);
    return d;
  }
  std::vector<model::FilterDef> Filters(const std::vector<std::string>& names) const {
    std::vector<model::FilterDef> list;
    for (const auto& n : names)
      if (auto it = filter_defs.find(n); it != filter_defs.end()) list.push_back(it->second);
    return list;
  }
  // The commons a kind carries: L labels, F filters, E enrichments, A line anomalies, V level
  // detection (source detection is converted by the builders, which wrap its error).
  void Commons(model::SourceDef& d, const v2::LogInputCommons& c, std::string_view flags,
               std::string_view owner) const {
    for (char f : flags) {
      switch (f) {
        case 'L': d.Labels = ConvertToLabelsSet(c.Labels); break;
        case 'F': d.FilterDefs = Filters(c.Filters); break;
        case 'E':
          d.Enrichments = ConvertEnrichment(view, c.Enrichments ? &*c.Enrichments : nullptr,
                                            owner);
          break;
        case 'A': d.EnableIncomingLineAnomalies = c.EnableIncomingLineAnomalies; break;
        case 'V': d.AutoLogLevelDetector = c.AutoLogLevelDetector; break;
        default: break;
      }
    }
    d.Attributes = attributes;
  }
  Result<void> Detection(model::SourceDef& d, const v2::LogInputCommons& c,
                         std::string_view source) const {
    auto sd = ConvertSourceDetection(c.SourceDetection ? &*c.SourceDetection : nullptr);
    if (!sd)
      return Errorf("unexpected source detection configuration in source %s, err: %v", source,
                    sd.error());
    d.SourceDetection = std::move(*sd);
    return {};
  }
  void OnboardingLinePattern(model::SourceDef& d) const {
    if (onboarding && d.LinePattern.empty()) {
      d.AutoDetectLinePattern = true;
      d.EnableStackTrace = true;
    }
  }
  bool FirstTime(std::string key) { return seen.insert(std::move(key)).second; }
};

std::string BracketList(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ' ';
    s += list[i];
  }
  return s + "]";
}

std::vector<model::ProcessGroup> ProcessGroups(const v2::ProcessStats& stats) {
  std::vector<model::ProcessGroup> groups;
  for (const auto& g : stats.ProcessGroups) {
    model::ProcessGroup o;
    o.Include = {g.Include.Users, g.Include.Cmds};
    o.Exclude = {g.Exclude.Users, g.Exclude.Cmds};
    groups.push_back(std::move(o));
  }
  return groups;
}

void AddStats(Call& c, const v2::Inputs& in) {
  const auto stat = [&](const v2::InputStats& s, bool model::SourceDef::*flag) {
    if (!s.Enabled) return;
    auto d = c.New("");
    d.*flag = true;
    d.Labels = ConvertToLabelsSet(s.Labels);
    d.StatCollectionInterval = s.Interval;
    c.out.push_back(std::move(d));
  };
  stat(in.AgentStats, &model::SourceDef::AgentStats);
  stat(in.ContainerStats, &model::SourceDef::ContainerStats);
  stat(in.SystemStats, &model::SourceDef::SystemStats);
  if (in.ProcessStats.Enabled) {
    auto d = c.New("");
    d.ProcessStats = true;
    d.ProcessGroups = ProcessGroups(in.ProcessStats);
    d.StatCollectionInterval = in.ProcessStats.Interval;
    c.out.push_back(std::move(d));
  }
  stat(in.KubernetesStats, &model::SourceDef::KubernetesStats);
  if (in.K8sEvents.Enabled) {
    auto d = c.New("K8sEvent");
    d.K8sEvents = true;
    c.Commons(d, in.K8sEvents.LogInputCommons, "LFA", "k8s_events");
    c.out.push_back(std::move(d));
  }
  if (in.AgentComponentsHealth.Enabled) {
    auto d = c.New("AgentComponentsHealth");
    d.AgentComponentsHealth = true;
    d.Labels = ConvertToLabelsSet(in.AgentComponentsHealth.Labels);
    c.out.push_back(std::move(d));
  }
  if (in.AgentHeartbeat.Enabled) {
    auto d = c.New("AgentHeartbeat");
    d.AgentHeartbeat = true;
    d.Labels = ConvertToLabelsSet(in.AgentHeartbeat.Labels);
    c.out.push_back(std::move(d));
  }
  if (!in.K8sTraffic.Labels.empty()) {
    auto d = c.New("K8sTraffic");
    d.Labels = ConvertToLabelsSet(in.K8sTraffic.Labels);
    d.Pods.Include = in.K8sTraffic.Include;
    d.Pods.Exclude = in.K8sTraffic.Exclude;
    c.out.push_back(std::move(d));
  }
}

Result<void> AddInputs(Call& c, v2::Inputs& in) {
  for (const auto& p : in.Ports) {
    if (!c.FirstTime(Sprintf("port|%d", p.Port))) continue;
    auto d = c.New("Port");
    c.Commons(d, p.LogInputCommons, "LFEAV", "port");
    d.Port = p.Port;
    d.Protocol = p.Protocol;
    d.LinePattern = p.LinePattern;
    d.TLS = p.TLS;
    c.out.push_back(std::move(d));
  }
  for (auto& k : in.KafkaConsumers) {
    auto d = c.New("kafka");
    c.Commons(d, k.LogInputCommons, "LFEA", "kafka");
    if (auto r = c.Detection(d, k.LogInputCommons, "kafka"); !r) return r;
    d.KafkaEndpoint = k.Endpoint;
    d.KafkaTopic = k.Topic;
    d.KafkaGroupID = k.GroupID;
    d.TLS = k.TLS;
    if (k.SASL) {
      if (!k.SASL->Mechanism) k.SASL->Mechanism = "PLAIN";
      d.KafkaSASLConfig = model::SASLConfig{k.SASL->Username, k.SASL->Password,
                                            *k.SASL->Mechanism};
    }
    c.out.push_back(std::move(d));
  }
  for (auto& p : in.FQPortCollectors) {
    auto d = c.New("fqportcollector");
    c.Commons(d, p.LogInputCommons, "LFEAV", "fq_port");
    if (auto r = c.Detection(d, p.LogInputCommons, "fq_port"); !r) return r;
    d.Port = p.Port;
    d.Protocol = p.Protocol;
    d.Listen = p.Listen;
    d.ReadTimeout = p.ReadTimeout;
    d.Schema = p.Schema;
    d.ReadSize = p.ReadSize;
    d.TLS = p.TLS;
    d.LinePattern = p.LinePattern;
    d.AutoDetectLinePattern = p.AutoDetectLinePattern;
    d.LateArrivalHandling =
        ConvertLateArrivalHandling(c.view, p.LateArrivalHandling, "fqportcollector");
    c.out.push_back(std::move(d));
  }
  for (const auto& f : in.FluentdInputs) {
    const auto& p = f.FQPortCollector;
    auto d = c.New("fqportcollector");
    c.Commons(d, p.LogInputCommons, "LFV", "fluentd");
    d.Protocol = "tcp";
    d.Schema = "FluentdForward";
    d.Port = p.Port;
    d.Listen = p.Listen;
    d.ReadTimeout = p.ReadTimeout;
    d.ReadSize = p.ReadSize;
    d.TLS = p.TLS;
    d.SharedKey = f.SharedKey;
    c.out.push_back(std::move(d));
  }
  for (auto& f : in.InputFiles) {
    if (!c.FirstTime("file|" + f.Path)) continue;
    auto d = c.New("File");
    c.Commons(d, f.LogInputCommons, "LFEAV", "file");
    if (auto r = c.Detection(d, f.LogInputCommons, "file"); !r) return r;
    d.Path = f.Path;
    d.Files.Exclude = f.Exclude;
    d.LinePattern = f.LinePattern;
    d.DockerMode = f.DockerMode;
    d.AutoDetectLinePattern = f.AutoDetectLinePattern;
    d.EnableStackTrace = f.EnableStackTrace;
    d.EnablePersistingCursor = f.EnablePersistingCursor;
    d.SeparateSource = f.SeparateSource;
    d.AddIngestionTime = f.LogInputCommons.AddIngestionTime;
    d.SkipIngestionTimeOnFailure = f.LogInputCommons.SkipIngestionTimeOnFailure;
    d.LateArrivalHandling = ConvertLateArrivalHandling(c.view, f.LateArrivalHandling, "File");
    c.OnboardingLinePattern(d);
    c.out.push_back(std::move(d));
  }
  for (const auto& o : in.OTLPs) {
    auto d = c.New("otlp");
    c.Commons(d, o.LogInputCommons, "FE", "otlp");
    if (auto r = c.Detection(d, o.LogInputCommons, "otlp"); !r) return r;
    d.Port = o.Port;
    if (o.DataType == "log" || o.DataType == "trace" || o.DataType == "metric") {
      d.DataType = "otlp_" + o.DataType;
    } else {
      return Errorf("OTLP data type %s is not supported. Supported ones: trace, log, metric",
                    o.DataType);
    }
    c.out.push_back(std::move(d));
  }
  for (const auto& p : in.PubSubConsumers) {
    auto d = c.New("pubsub");
    c.Commons(d, p.LogInputCommons, "LFE", "pubsub");
    if (auto r = c.Detection(d, p.LogInputCommons, "pubsub"); !r) return r;
    d.ProjectID = p.ProjectID;
    d.SubID = p.SubID;
    d.Key = p.Key;
    d.KeyPath = p.KeyPath;
    c.out.push_back(std::move(d));
  }
  for (const auto& k : in.Containers) {
    if (!c.FirstTime(Sprintf("docker|%s|%s", BracketList(k.Include), BracketList(k.Exclude))))
      continue;
    auto d = c.New("Docker");
    c.Commons(d, k.LogInputCommons, "LFEAV", "containers");
    d.Containers.Include = k.Include;
    d.Containers.Exclude = k.Exclude;
    d.LinePattern = k.LinePattern;
    d.AutoDetectLinePattern = k.AutoDetectLinePattern;
    d.EnableStackTrace = k.EnableStackTrace;
    c.out.push_back(std::move(d));
  }
  for (auto& k : in.Kubernetes) {
    auto d = c.New("K8s");
    d.DockerMode = true;
    c.Commons(d, k.LogInputCommons, "LFEAV", "kubernetes");
    d.Pods.Include = k.Include;
    d.Pods.Exclude = k.Exclude;
    d.LinePattern = k.LinePattern;
    d.AutoDetectLinePattern = k.AutoDetectLinePattern;
    d.EnableStackTrace = k.EnableStackTrace;
    d.EnablePersistingCursor = k.EnablePersistingCursor;
    d.PreserveOriginalTimestamp = k.PreserveOriginalTimestamp;
    d.LateArrivalHandling = ConvertLateArrivalHandling(c.view, k.LateArrivalHandling, "File");
    c.OnboardingLinePattern(d);
    c.out.push_back(std::move(d));
  }
  for (auto& k : in.ECSContainers) {
    auto d = c.New("ECS");
    d.DockerMode = true;
    c.Commons(d, k.LogInputCommons, "LFEAV", "ecs");
    d.Containers.Include = k.Include;
    d.Containers.Exclude = k.Exclude;
    d.LinePattern = k.LinePattern;
    d.AutoDetectLinePattern = k.AutoDetectLinePattern;
    d.EnableStackTrace = k.EnableStackTrace;
    d.LateArrivalHandling = ConvertLateArrivalHandling(c.view, k.LateArrivalHandling, "File");
    c.OnboardingLinePattern(d);
    c.out.push_back(std::move(d));
  }
  for (const auto& w : in.WinEvents) {
    auto d = c.New("WinEvent");
    c.Commons(d, w.LogInputCommons, "LFEA", "winevents");
    d.Path = w.Channel;
    c.out.push_back(std::move(d));
  }
  for (const auto& e : in.Execs) {
    auto d = c.New("Exec");
    c.Commons(d, e.LogInputCommons, "LFA", "execs");
    d.ExecName = e.GetName();
    d.ExecCommand = e.Command;
    d.ExecScript = e.Script;
    d.ExecInterval = e.Interval;
    c.out.push_back(std::move(d));
  }
  for (const auto& e : in.Demos) {
    auto d = c.New("Demo");
    c.Commons(d, e.LogInputCommons, "LFA", "demos");
    d.DemoName = e.Name;
    d.DemoSpeed = e.Speed;
    d.DemoErrorInterval = e.ErrorInterval;
    d.DemoErrorCount = e.ErrorCount;
    c.out.push_back(std::move(d));
  }
  for (const auto& e : in.EventHubs) {
    auto d = c.New("eventhub");
    c.Commons(d, e.LogInputCommons, "LFEA", "eventhubs");
    d.ConnectionString = e.ConnectionString;
    d.ConsumerGroup = e.ConsumerGroup;
    d.StorageAccountName = e.StorageAccountName;
    d.StorageAccountKey = e.StorageAccountKey;
    d.StorageContainerName = e.StorageContainerName;
    d.CheckpointDirectory = e.CheckpointDirectory;
    std::string_view ids = e.PartitionIDs;
    while (!ids.empty()) {
      size_t comma = ids.find(',');
      auto piece = ids.substr(0, comma);
      if (!piece.empty()) d.PartitionIDs.emplace_back(piece);
      ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
    }
    c.out.push_back(std::move(d));
  }
  for (const auto& s : in.S3SQSInputs) {
    auto d = c.New("s3_sqs");
    c.Commons(d, s.LogInputCommons, "LFEA", "s3_sqs");
    d.SQSURL = s.SQSURL;
    d.AWSAccessKeyID = s.AWSAccessKeyID;
    d.AWSAccessSecret = s.AWSAccessSecret;
    d.AWSRegion = s.AWSRegion;
    d.RoleARN = s.RoleARN;
    d.ExternalID = s.ExternalID;
    d.LogType = s.LogType;
    c.out.push_back(std::move(d));
  }
  for (const auto& w : in.CloudwatchInputs) {
    if (!w.Host.empty() && w.Host != c.host) {
      c.view.Logger().Debug(
          "Cloudwatch input source ignored because of host filtering, working for host %s, "
          "running on host %s",
          w.Host, c.host);
      continue;
    }
    auto d = c.New("cloudwatch");
    c.Commons(d, w.LogInputCommons, "LFE", "cloudwatches");
    d.AWSRegion = w.Region;
    d.LogGroup = w.LogGroup;
    d.LogStream = w.LogStream;
    d.Lookback = w.Lookback;
    d.PollInterval = w.Interval;
    d.PrependTimestamp = w.PrependTimestamp;
    d.ResultLimit = w.ResultLimit;
    d.RateLimiters = w.RateLimiters;
    d.AWSAccessKeyID = w.AwsKeyID;
    d.AWSAccessSecret = w.AwsSecKey;
    d.RoleARN = w.RoleARN;
    d.ExternalID = w.ExternalID;
    c.out.push_back(std::move(d));
  }
  for (const auto& n : in.NATSConsumers) {
    auto d = c.New("nats");
    c.Commons(d, n.LogInputCommons, "LF", "nats");
    d.NATSInputMode = n.InputMode;
    d.NATSConsumerMode = n.ConsumerMode;
    d.ClusterURL = n.ClusterURL;
    d.StreamName = n.StreamName;
    d.Subject = n.Subject;
    d.SubjectPrefix = n.SubjectPrefix;
    d.NATSShouldSplitLines = n.ShouldSplitLines;
    d.NATSTimeout = n.Timeout;
    d.NATSAckWaitDuration = n.AckWaitDuration;
    d.NATSDisableAcks = n.DisableAcks;
    if (n.InputMode == "distributed") {
      d.NATSTotalAgentCount = n.TotalAgentCount.value_or(0);
      d.NATSTotalSubjectCount = n.TotalSubjectCount.value_or(0);
    }
    c.out.push_back(std::move(d));
  }
  return {};
}

}  // namespace

Result<SourceDefs> GetSourceDefs(const View& view, std::string_view tag,
                                 std::vector<v2::Inputs>& groups,
                                 const std::vector<v2::Filter>& filters) {
  const bool onboarding = view.Onboarding();
  auto filter_defs = CreateFilterDefs(view, filters);
  if (!filter_defs) return std::unexpected(filter_defs.error());
  Call c{view, std::string(tag), view.Host(), onboarding, *filter_defs,
         view.CustomAttributes(), {}, {}};
  for (auto& in : groups) {
    AddStats(c, in);
    if (auto r = AddInputs(c, in); !r) return std::unexpected(r.error());
  }
  return SourceDefs{std::move(c.out), std::move(*filter_defs)};
}

}  // namespace fq::workflow::adaptor
