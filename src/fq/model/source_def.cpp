#include "fq/model/source_def.h"

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

const codec::Record<Containers>& DescribeRecord(const Containers*) {
  static const auto r = codec::Record<Containers>("Containers")
                            .Field("Include", "Include", &Containers::Include)
                            .Field("Exclude", "Exclude", &Containers::Exclude)
                            .Done();
  return r;
}
const codec::Record<Pods>& DescribeRecord(const Pods*) {
  static const auto r = codec::Record<Pods>("Pods")
                            .Field("Include", "Include", &Pods::Include)
                            .Field("Exclude", "Exclude", &Pods::Exclude)
                            .Done();
  return r;
}
const codec::Record<Files>& DescribeRecord(const Files*) {
  static const auto r =
      codec::Record<Files>("Files").Field("Exclude", "Exclude", &Files::Exclude).Done();
  return r;
}
const codec::Record<ProcessMatcher>& DescribeRecord(const ProcessMatcher*) {
  static const auto r = codec::Record<ProcessMatcher>("ProcessMatcher")
                            .Field("Users", "Users", &ProcessMatcher::Users)
                            .Field("Cmds", "Cmds", &ProcessMatcher::Cmds)
                            .Done();
  return r;
}
const codec::Record<ProcessGroup>& DescribeRecord(const ProcessGroup*) {
  static const auto r = codec::Record<ProcessGroup>("ProcessGroup")
                            .Field("Include", "Include", &ProcessGroup::Include)
                            .Field("Exclude", "Exclude", &ProcessGroup::Exclude)
                            .Done();
  return r;
}
const codec::Record<SASLConfig>& DescribeRecord(const SASLConfig*) {
  static const auto r = codec::Record<SASLConfig>("SASLConfig")
                            .Field("Username", "Username", &SASLConfig::Username)
                            .Field("Password", "Password", &SASLConfig::Password, codec::kSecret)
                            .Field("Mechanism", "Mechanism", &SASLConfig::Mechanism)
                            .Done();
  return r;
}
const codec::Record<RateLimiter>& DescribeRecord(const RateLimiter*) {
  static const auto r = codec::Record<RateLimiter>("RateLimiter")
                            .Field("every", "Every", &RateLimiter::Every)
                            .Field("limit", "Limit", &RateLimiter::Limit)
                            .Field("api_name", "APIName", &RateLimiter::APIName)
                            .Done();
  return r;
}

#define FQ_SRC_FIELD(name, ...) .Field(#name, #name, &SourceDef::name __VA_OPT__(, ) __VA_ARGS__)

const codec::Record<SourceDef>& DescribeRecord(const SourceDef*) {
  static const auto r =
      codec::Record<SourceDef>("SourceDef")  //
      FQ_SRC_FIELD(ClientID) FQ_SRC_FIELD(Tag) FQ_SRC_FIELD(Host) FQ_SRC_FIELD(Type) FQ_SRC_FIELD(
          Path) FQ_SRC_FIELD(GlobPath) FQ_SRC_FIELD(Port) FQ_SRC_FIELD(Protocol) FQ_SRC_FIELD(ContainerID)
          FQ_SRC_FIELD(ContainerImage) FQ_SRC_FIELD(TLS) FQ_SRC_FIELD(Containers) FQ_SRC_FIELD(ExecName) FQ_SRC_FIELD(ExecCommand) FQ_SRC_FIELD(
              ExecScript) FQ_SRC_FIELD(ExecInterval) FQ_SRC_FIELD(AgentStats)
              FQ_SRC_FIELD(ContainerStats) FQ_SRC_FIELD(SystemStats) FQ_SRC_FIELD(ProcessStats) FQ_SRC_FIELD(KubernetesStats) FQ_SRC_FIELD(
                  StatCollectionInterval) FQ_SRC_FIELD(K8sEvents) FQ_SRC_FIELD(AgentComponentsHealth) FQ_SRC_FIELD(AgentNodesHealth)
                  FQ_SRC_FIELD(AgentHeartbeat) FQ_SRC_FIELD(ProcessGroups) FQ_SRC_FIELD(
                      DemoName) FQ_SRC_FIELD(DemoSpeed) FQ_SRC_FIELD(DemoErrorInterval) FQ_SRC_FIELD(DemoErrorCount)
                      FQ_SRC_FIELD(Pods) FQ_SRC_FIELD(PodName) FQ_SRC_FIELD(
                          PodOwner) FQ_SRC_FIELD(PodNamespace) FQ_SRC_FIELD(ContainerName)
                          FQ_SRC_FIELD(DockerMode) FQ_SRC_FIELD(Files) FQ_SRC_FIELD(LinePattern) FQ_SRC_FIELD(
                              EnableIncomingLineAnomalies) FQ_SRC_FIELD(AutoDetectLinePattern)
                              FQ_SRC_FIELD(EnableStackTrace) FQ_SRC_FIELD(
                                  ConnectionString,
                                  codec::
                                      kSecret) FQ_SRC_FIELD(PartitionIDs) FQ_SRC_FIELD(CheckpointDirectory)
                                  FQ_SRC_FIELD(StorageAccountName) FQ_SRC_FIELD(
                                      StorageAccountKey,
                                      codec::
                                          kSecret) FQ_SRC_FIELD(StorageContainerName) FQ_SRC_FIELD(ConsumerGroup)
                                      FQ_SRC_FIELD(ReadTimeout) FQ_SRC_FIELD(Schema) FQ_SRC_FIELD(
                                          ReadSize) FQ_SRC_FIELD(KafkaEndpoint) FQ_SRC_FIELD(KafkaTopic)
                                          FQ_SRC_FIELD(KafkaGroupID) FQ_SRC_FIELD(KafkaSASLConfig) FQ_SRC_FIELD(
                                              Attributes) FQ_SRC_FIELD(EnablePersistingCursor) FQ_SRC_FIELD(AWSAccessKeyID)
                                              FQ_SRC_FIELD(AWSAccessSecret, codec::kSecret) FQ_SRC_FIELD(AWSRegion) FQ_SRC_FIELD(
                                                  RoleARN) FQ_SRC_FIELD(ExternalID) FQ_SRC_FIELD(LogType) FQ_SRC_FIELD(SQSURL)
                                                  FQ_SRC_FIELD(LogGroup) FQ_SRC_FIELD(LogStream) FQ_SRC_FIELD(
                                                      PollInterval) FQ_SRC_FIELD(Lookback) FQ_SRC_FIELD(PrependTimestamp)
                                                      FQ_SRC_FIELD(ResultLimit) FQ_SRC_FIELD(SeparateSource) FQ_SRC_FIELD(
                                                          LateArrivalHandling) FQ_SRC_FIELD(AddIngestionTime)
                                                          FQ_SRC_FIELD(SkipIngestionTimeOnFailure) FQ_SRC_FIELD(
                                                              PreserveOriginalTimestamp) FQ_SRC_FIELD(AutoLogLevelDetector)
                                                              FQ_SRC_FIELD(Listen) FQ_SRC_FIELD(ProjectID) FQ_SRC_FIELD(
                                                                  SubID) FQ_SRC_FIELD(Key, codec::kSecret)
                                                                  FQ_SRC_FIELD(KeyPath) FQ_SRC_FIELD(NATSInputMode) FQ_SRC_FIELD(
                                                                      NATSConsumerMode) FQ_SRC_FIELD(ClusterURL)
                                                                      FQ_SRC_FIELD(StreamName) FQ_SRC_FIELD(
                                                                          Subject) FQ_SRC_FIELD(SubjectPrefix)
                                                                          FQ_SRC_FIELD(NATSTotalAgentCount) FQ_SRC_FIELD(
                                                                              NATSTotalSubjectCount) FQ_SRC_FIELD(NATSShouldSplitLines)
                                                                              FQ_SRC_FIELD(NATSTimeout) FQ_SRC_FIELD(
                                                                                  NATSAckWaitDuration) FQ_SRC_FIELD(NATSDisableAcks)
                                                                                  FQ_SRC_FIELD(MetadataFields) FQ_SRC_FIELD(
                                                                                      AgentMode) FQ_SRC_FIELD(LogicalSource)
                                                                                      FQ_SRC_FIELD(EscapedLogicalSource) FQ_SRC_FIELD(
                                                                                          Labels) FQ_SRC_FIELD(DataType)
                                                                                          FQ_SRC_FIELD(
                                                                                              SharedKey,
                                                                                              codec::
                                                                                                  kSecret) FQ_SRC_FIELD(RateLimiters)
                                                                                              FQ_SRC_FIELD(
                                                                                                  ParentSourceName)
                                                                                                  FQ_SRC_FIELD(
                                                                                                      ParentGroupName)
                                                                                                      FQ_SRC_FIELD(
                                                                                                          ParentLogicalSource)
                                                                                                          FQ_SRC_FIELD(
                                                                                                              EscapedParentLogicalSource)
                                                                                                              .Done();
  return r;
}
#undef FQ_SRC_FIELD

// ---- predicates ------------------------------------------------------------------------------

bool SourceDef::ProducesEvents() const { return Type == "K8sEvent"; }

bool SourceDef::LogForwardEligible() const {
  return !IsStatSource() && Type != "K8sTraffic" && Type != "K8sEvent";
}

bool SourceDef::ArchiveEligible() const {
  return !IsStatSource() && Type != "K8sEvent" && Type != "K8sTraffic" && Type != "otlp";
}

bool SourceDef::SupportsProcessingRules() const { return !IsStatSource() && Type != "K8sEvent"; }

bool SourceDef::OnboardingEligible() const {
  return !IsStatSource() && !AgentComponentsHealth && !AgentHeartbeat &&
         (Type == "File" || Type == "ECS" || Type == "K8s");
}

// ---- identities ------------------------------------------------------------------------------

namespace {
constexpr std::string_view kHostPlaceholder = "{{host}}";

std::string ParentSuffix(const std::string& parent) {
  return parent.empty() ? std::string() : "<=" + parent;
}

std::string ShortContainerID(const std::string& id) { return id.substr(0, 12); }

// "%s=%s" pairs of the metadata fields in ascending key order, joined by "#".
std::string MetadataText(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('#');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string OrDash(const std::string& s) { return s.empty() ? std::string("-") : s; }

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}
}  // namespace

std::string SourceDef::Name() const {
  if (AgentMode == kAgentModeAggregator) {
    return Sprintf("%s|stat|%s|%s|%s", Tag, Host, Type, EscapedLogicalSource) +
           ParentSuffix(EscapedParentLogicalSource);
  }
  return NameModeIndependent();
}

std::string SourceDef::NameModeIndependent() const {
  // The host goes where the placeholder stands, so a form never needs the host in two places.
  const std::string_view h = kHostPlaceholder;
  std::string form;
  const std::string& t = Type;
  if (t == "File" || t == "WinEvent") {
    form = Sprintf("%s|stat|%s%s|%s", Tag, h, t, Path);
  } else if (t == "Demo") {
    form = Sprintf("%s|stat|%s%s|%s", Tag, h, t, DemoName);
  } else if (t == "Exec") {
    form = Sprintf("%s|stat|%s%s|%s", Tag, h, t, ExecName);
  } else if (t == "s3_sqs") {
    form = Sprintf("%s|stat|%s%s|%s", Tag, h, t, SQSURL);
  } else if (t == "Custom") {
    form = Sprintf("%s|stat|%s%s|%s", Tag, h, t, MetadataText(MetadataFields));
  } else if (t == "K8s") {
    form =
        Sprintf("%s|stat|%s%s|%s#%s#%s#%s", Tag, h, t, PodNamespace, PodName, ContainerName, Path);
  } else if (t == "Docker" || t == "ECS") {
    form = Sprintf("%s|stat|%s%s|%s-%s", Tag, h, t, ContainerImage, ShortContainerID(ContainerID));
  } else if (t == "Port" || t == "SplunkHEC" || t == "fqportcollector") {
    form = Sprintf("%s|stat|%s%s|%s-%d", Tag, h, t, Protocol, Port);
  } else if (t == "fluentd") {
    form = Sprintf("%s|stat|%s%s|%s-%d", Tag, h, t, Schema, Port);
  } else if (t == "tcp" || t == "udp" || t == "http") {
    form = Sprintf("%s|stat|%s%s|%d", Tag, h, t, Port);
  } else if (t == "otlp") {
    form = Sprintf("%s|stat|%s%s|%s#%d", Tag, h, t, DataType, Port);
  } else if (t == "kafka") {
    form = Sprintf("%s|stat|%s%s|%s#%s", Tag, h, t, KafkaTopic, KafkaGroupID);
  } else if (t == "pubsub") {
    form = Sprintf("%s|stat|%s%s|%s#%s", Tag, h, t, ProjectID, SubID);
  } else if (t == "eventhub") {
    const EventHub hub = ParseEventHubConnStr(ConnectionString);
    form = Sprintf("%s|stat|%s%s|%s#%s", Tag, h, t, hub.Endpoint, hub.EntityPath);
  } else if (t == "cloudwatch") {
    form =
        Sprintf("%s|stat|%s%s|%s#%s#%s", Tag, h, t, OrDash(AWSRegion), LogGroup, OrDash(LogStream));
  } else if (t == "nats" && NATSInputMode == "normal") {
    form = Sprintf("%s|stat|%s%s|%s#%s#%s", Tag, h, t, ClusterURL, StreamName, Subject);
  } else if (t == "nats" && NATSInputMode == "distributed") {
    form = Sprintf("%s|stat|%s%s|%s#%s#%s#%d#%d", Tag, h, t, ClusterURL, StreamName, SubjectPrefix,
                   NATSTotalAgentCount, NATSTotalSubjectCount);
  } else if (t == "K8sEvent" || t == "K8sMetrics" || t == "K8sTraffic") {
    form = Sprintf("%s|stat|%s%s|-", Tag, h, t);
  } else if (AgentStats) {
    return Sprintf("%s|agentstat|%s|agent|-", Tag, Host);
  } else if (ContainerStats) {
    return Sprintf("%s|containerstat|%s|container|-", Tag, Host);
  } else if (SystemStats) {
    return Sprintf("%s|systemstat|%s|system|-", Tag, Host);
  } else if (ProcessStats) {
    return Sprintf("%s|processstat|%s|process|-", Tag, Host);
  } else if (KubernetesStats) {
    return Sprintf("%s|k8sstat|%s|k8s|-", Tag, Host);
  } else if (AgentComponentsHealth || AgentNodesHealth) {
    return Sprintf("%s|healthstat|%s|health|-", Tag, Host);
  } else {
    return Sprintf("%s|stat|%s|Unknown|Unknown", Tag, Host);
  }
  form += ParentSuffix(ParentSourceName);
  return ReplaceAll(std::move(form), kHostPlaceholder, Host + "|");
}

std::string SourceDef::GroupName() const {
  if (AgentMode == kAgentModeAggregator) return Name();
  return GroupNameModeIndependent();
}

std::string SourceDef::GroupNameModeIndependent() const {
  if (Type == "File" && !GlobPath.empty() && !SeparateSource) {
    return Sprintf("%s|stat|%s|%s|%s", Tag, Host, Type, GlobPath) + ParentSuffix(ParentGroupName);
  }
  if (Type == "K8s") {
    return Sprintf("%s|stat|%s|%s|%s#%s#%s", Tag, Host, Type, PodNamespace, PodName,
                   ContainerName) +
           ParentSuffix(ParentGroupName);
  }
  return NameModeIndependent();
}

std::string SourceDef::GroupNameForAggregation(std::string_view text) const {
  return Sprintf("%s|stat|%s#%s", Tag, Type, text) + ParentSuffix(ParentGroupName);
}

std::string SourceDef::ShortGroupName() const {
  if (AgentMode == kAgentModeAggregator) {
    return EscapedLogicalSource + ParentSuffix(EscapedParentLogicalSource);
  }
  return ShortGroupNameModeIndependent();
}

std::string SourceDef::ShortGroupNameModeIndependent() const {
  const std::string& t = Type;
  std::string s;
  if (t == "Docker" || t == "ECS") {
    s = Sprintf("%s-%s", ContainerImage, ShortContainerID(ContainerID));
  } else if (t == "K8s") {
    s = Sprintf("%s#%s#%s", PodNamespace, PodName, ContainerName);
  } else if (t == "Port" || t == "SplunkHEC" || t == "fqportcollector") {
    s = Sprintf("%s-%d", Protocol, Port);
  } else if (t == "otlp") {
    s = Sprintf("%s#%d", DataType, Port);
  } else if (t == "kafka") {
    s = Sprintf("%s#%s", KafkaTopic, KafkaGroupID);
  } else if (t == "pubsub") {
    s = Sprintf("%s#%s", ProjectID, SubID);
  } else if (t == "eventhub") {
    const EventHub hub = ParseEventHubConnStr(ConnectionString);
    s = Sprintf("%s#%s", hub.Endpoint, hub.EntityPath);
  } else if (t == "cloudwatch") {
    s = Sprintf("%s#%s#%s", OrDash(AWSRegion), LogGroup, OrDash(LogStream));
  } else if (t == "nats" && NATSInputMode == "normal") {
    s = Sprintf("%s#%s#%s", ClusterURL, StreamName, Subject);
  } else if (t == "nats" && NATSInputMode == "distributed") {
    s = Sprintf("%s#%s#%s#%d#%d", ClusterURL, StreamName, SubjectPrefix, NATSTotalAgentCount,
                NATSTotalSubjectCount);
  } else if (t == "File") {
    s = GlobPath.empty() || SeparateSource ? Path : GlobPath;
  } else if (t == "WinEvent") {
    s = Path;
  } else if (t == "Demo") {
    s = DemoName;
  } else if (t == "Exec") {
    s = ExecName;
  } else if (t == "s3_sqs") {
    s = SQSURL;
  } else if (t == "Custom") {
    s = MetadataText(MetadataFields);
  } else if (t == "K8sEvent" || t == "K8sMetrics" || t == "K8sTraffic" || t == "AgentStats" ||
             t == "SystemStats" || t == "AgentNodeHealth" || t == "AgentComponentsHealth") {
    s = t;
  } else {
    s = "Unknown";
  }
  return s + ParentSuffix(ParentGroupName);
}

std::string SourceDef::ShortName() const {
  const std::string name = Name();
  const size_t bar = name.rfind('|');
  return bar == std::string::npos ? name : name.substr(bar + 1);
}

std::string SourceDef::ClusterFullSourceName() const {
  return Sprintf("%s|cluster|%s|%s|%s", Tag, Host, Type, ShortGroupName());
}

}  // namespace fq::model
