/*
 * Walks the inputs of a configuration kind by kind and records an error for each rule an input
 * breaks. ValidateInputs builds one InputChecks around the filters, the switches and the caller's
 * error list, then passes it to the steps for each kind; kinds with longer rules have a Check
 * function of their own. No step returns early, so one bad input does not hide the faults of those
 * after it, and errors arrive in the order of the steps. The inputs themselves are taken by const
 * reference and stay as they are.
 */
#include "fq/config/v2/inputs_validation.h"

#include <set>

#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/source_detection.h"
#include "fq/config/v2/tables.h"

namespace fq::config::v2 {
namespace {

// The checks every log input shares, each in the steps that name it.
struct InputChecks {
  // The three members are references borrowed from the caller of ValidateInputs, so an InputChecks
  // must not outlive that call. Through errs the shared checks and the kind's own checks write to
  // the same list.
  const FilterMap& filters;
  const ValidationSwitches& switches;
  multierr::Error& errs;

  void FilterReferences(const LogInputCommons& c, std::string_view kind) const {
    // The kind text, such as "file input", tells the reader of an error where the filter name was
    // used.
    ValidateFiltersExists(filters, c.Filters, kind, true, switches, errs);
  }
  void AutoLogLevel(const LogInputCommons& c) const {
    ValidateAutoLogLevelDetection(c.AutoLogLevelDetector, filters, c.Filters, errs);
  }
  void Enrichments(const LogInputCommons& c) const {
    // An absent optional becomes a null pointer. A present one is passed as a pointer into the
    // input itself, so nothing is copied and the pointer is good for as long as the input is.
    ValidateEnrichments(c.Enrichments ? &*c.Enrichments : nullptr, errs);
  }
  void SourceDetection(const LogInputCommons& c, std::string_view name_format) const {
    // The name format must hold exactly one verb, which the raw labels text fills: kFileName with
    // labels "a,b" gives: file input with label(s) "a,b".
    ValidateSourceDetection(Sprintf(name_format, c.Labels),
                            c.SourceDetection ? &*c.SourceDetection : nullptr, filters, c.Filters,
                            errs);
  }
  // Takes the optional itself rather than the common record, because late arrival handling is a
  // field of the individual input kinds.
  void LateArrival(const std::optional<LateArrivalHandling>& late) const {
    ValidateIgnoreLateArrival(late ? &*late : nullptr, errs);
  }
};

// The two parts parsed out of the connection string are needed in either mode. What else is needed
// depends on PartitionIDs: an empty list calls for the three storage account settings, a filled
// one for a checkpoint directory instead.
void CheckEventHub(const InputChecks& c, const EventHubCollector& e, multierr::Error& errs) {
  const model::EventHub hub = model::ParseEventHubConnStr(e.ConnectionString);
  if (hub.Endpoint.empty()) errs.Append(Errorf(msg::kEventHubEndpoint));
  if (hub.EntityPath.empty()) errs.Append(Errorf(msg::kEventHubEntityPath));
  // With no partitions listed, each missing storage setting gets its own error, so three empty
  // fields give three errors. The checkpoint directory is not looked at in this case.
  if (e.PartitionIDs.empty()) {
    if (e.StorageAccountKey.empty()) errs.Append(Errorf(msg::kEventHubAccountKey));
    if (e.StorageAccountName.empty()) errs.Append(Errorf(msg::kEventHubAccountName));
    if (e.StorageContainerName.empty()) errs.Append(Errorf(msg::kEventHubContainer));
  } else if (e.CheckpointDirectory.empty()) {
    errs.Append(Errorf(msg::kEventHubCheckpoint));
  }
  c.FilterReferences(e.LogInputCommons, "eventhub input");
  c.Enrichments(e.LogInputCommons);
}

// Runs the shared checks first, then the two rules special to files. The settings are needed
// because a file input switches the cursor on while its path lives in the agent settings.
void CheckFile(const InputChecks& c, const InputFile& f, const FQSetting& settings,
               multierr::Error& errs) {
  c.FilterReferences(f.LogInputCommons, "file input");
  c.AutoLogLevel(f.LogInputCommons);
  c.Enrichments(f.LogInputCommons);
  c.SourceDetection(f.LogInputCommons, msg::kFileName);
  c.LateArrival(f.LateArrivalHandling);
  if (f.EnablePersistingCursor && !settings.PersistingCursorSettings.Path) {
    errs.Append(Errorf(msg::kCursorPathNeeded));
  }
  // Every pattern is compiled just to learn whether it is valid. The message counts from 1, so a
  // bad pattern at index 0 is reported as no. 1.
  for (size_t i = 0; i < f.Exclude.size(); ++i) {
    if (auto re = Regex::Compile(f.Exclude[i]); !re) {
      errs.Append(Errorf(msg::kBadExclude, i + 1, f.Exclude[i], re.error()));
    }
  }
}

// Log group rules come first, then each rate limiter is checked for its name, its limit and its
// period on its own, so a single limiter can add up to three errors.
void CheckCloudwatch(const InputChecks& c, const InputCloudwatch& w, multierr::Error& errs) {
  c.FilterReferences(w.LogInputCommons, "cloudwatch input");
  if (w.LogGroup.empty()) errs.Append(Errorf(msg::kCloudwatchGroup));
  if (!Regex::Compile(w.LogGroup)) errs.Append(Errorf(msg::kCloudwatchGroupRegex, w.LogGroup));
  std::set<std::string> seen;
  for (const auto& l : w.RateLimiters) {
    if (!l.APIName.empty()) {
      // The names are compared exactly, case included. An unknown name is reported as unknown even
      // when it is repeated, since the duplicate test is reached just for the three known ones.
      if (l.APIName != "DescribeLogGroups" && l.APIName != "DescribeLogStreams" &&
          l.APIName != "GetLogEvents") {
        errs.Append(Errorf(msg::kLimiterAPI, l.APIName));
      } else if (seen.contains(l.APIName)) {
        errs.Append(Errorf(msg::kLimiterDuplicate, l.APIName));
      }
    } else {
      errs.Append(Errorf(msg::kLimiterNoName));
    }
    if (l.Limit < 1) errs.Append(Errorf(msg::kLimiterLimit));
    if (l.Every.count() < 1) errs.Append(Errorf(msg::kLimiterEvery));
    // Must stay after the duplicate test, or each limiter would find its own name. With
    // GetLogEvents listed three times, the second and the third are reported.
    seen.insert(l.APIName);
  }
  c.Enrichments(w.LogInputCommons);
}

// InputMode decides which subject fields are required: "normal" needs Subject, "distributed" needs
// a prefix and both counts, and another value, the empty one included, is an error in itself.
// ConsumerMode is checked apart from that.
void CheckNATS(const InputChecks& c, const NATSConsumer& n, multierr::Error& errs) {
  c.FilterReferences(n.LogInputCommons, "nats input");
  if (n.ClusterURL.empty()) errs.Append(Errorf(msg::kNATSCluster));
  if (n.StreamName.empty()) errs.Append(Errorf(msg::kNATSStream));
  if (n.InputMode == "normal") {
    if (n.Subject.empty()) errs.Append(Errorf(msg::kNATSSubject));
  } else if (n.InputMode == "distributed") {
    if (n.SubjectPrefix.empty()) errs.Append(Errorf(msg::kNATSSubjectPrefix));
    // The test for an absent count has to come first, because the short circuit keeps an empty
    // optional from being dereferenced. Absent, 0 and negative counts give the same error.
    if (!n.TotalAgentCount || *n.TotalAgentCount < 1) errs.Append(Errorf(msg::kNATSAgents));
    if (!n.TotalSubjectCount || *n.TotalSubjectCount < 1) errs.Append(Errorf(msg::kNATSSubjects));
  } else {
    errs.Append(Errorf(msg::kNATSMode, n.InputMode));
  }
  if (n.ConsumerMode != "pull" && n.ConsumerMode != "push") {
    errs.Append(Errorf(msg::kNATSConsumerMode, n.ConsumerMode));
  }
}

}  // namespace

// Kinds held in lists are looped over, so an empty list adds no errors. K8sTraffic and K8sEvents
// are single records and are checked on every run.
void ValidateInputs(const FilterMap& filters, const ValidationSwitches& switches,
                    multierr::Error& errs, const Inputs& in, const FQSetting& settings) {
  const InputChecks c{filters, switches, errs};
  for (const auto& p : in.Ports) {
    if (p.Protocol != "tcp" && p.Protocol != "udp") {
      errs.Append(Errorf(msg::kPortProtocol, p.Protocol));
    }
    c.FilterReferences(p.LogInputCommons, "Port input");
    c.AutoLogLevel(p.LogInputCommons);
    c.Enrichments(p.LogInputCommons);
  }
  for (const auto& e : in.Execs) {
    if (e.Interval.count() == 0) errs.Append(Errorf(msg::kExecInterval));
    c.FilterReferences(e.LogInputCommons, "exec input");
    c.Enrichments(e.LogInputCommons);
  }
  for (const auto& d : in.Demos) {
    if (d.ErrorInterval.count() == 0) errs.Append(Errorf(msg::kDemoErrorInterval));
    if (d.Speed.count() == 0) errs.Append(Errorf(msg::kDemoSpeed));
    c.FilterReferences(d.LogInputCommons, "demo input");
    c.Enrichments(d.LogInputCommons);
  }
  for (const auto& f : in.FQPortCollectors) {
    if (f.Protocol != "tcp" && f.Protocol != "http" && f.Protocol != "https") {
      errs.Append(Errorf(msg::kFQPortProtocol, f.Protocol));
    }
    c.FilterReferences(f.LogInputCommons, "fq port input");
    c.AutoLogLevel(f.LogInputCommons);
    c.Enrichments(f.LogInputCommons);
    c.SourceDetection(f.LogInputCommons, msg::kFQPortName);
    c.LateArrival(f.LateArrivalHandling);
    if (f.ReadTimeout.count() < 0) errs.Append(Errorf(msg::kReadTimeoutNegative));
    // An empty schema is accepted, so the field may be left out; any other text has to match the
    // one supported name exactly.
    if (!f.Schema.empty() && f.Schema != "FlattenedObservation") {
      errs.Append(Errorf(msg::kFQPortSchema, f.Schema));
    }
    // With TLS set, "tcp" and "https" pass this test and "http" does not.
    if (f.TLS && f.Protocol == "http") errs.Append(Errorf(msg::kHTTPWithTLS));
  }
  for (const auto& e : in.EventHubs) CheckEventHub(c, e, errs);
  for (const auto& k : in.KafkaConsumers) {
    if (k.Endpoint.empty()) errs.Append(Errorf(msg::kKafkaEndpoint));
    if (k.Topic.empty()) errs.Append(Errorf(msg::kKafkaTopic));
    c.SourceDetection(k.LogInputCommons, msg::kKafkaName);
    c.FilterReferences(k.LogInputCommons, "kafka input");
    c.Enrichments(k.LogInputCommons);
  }
  for (const auto& f : in.InputFiles) CheckFile(c, f, settings, errs);
  for (const auto& w : in.WinEvents) {
    c.FilterReferences(w.LogInputCommons, "windows event input");
    c.Enrichments(w.LogInputCommons);
  }
  for (const auto& d : in.Containers) {
    c.FilterReferences(d.LogInputCommons, "docker input");
    c.AutoLogLevel(d.LogInputCommons);
    ValidateIncludeExcludeFilters(d.Include, d.Exclude, "Docker", errs);
    c.Enrichments(d.LogInputCommons);
  }
  for (const auto& k : in.Kubernetes) {
    c.FilterReferences(k.LogInputCommons, "kubernetes input");
    c.AutoLogLevel(k.LogInputCommons);
    ValidateIncludeExcludeFilters(k.Include, k.Exclude, "K8s", errs);
    c.Enrichments(k.LogInputCommons);
    c.LateArrival(k.LateArrivalHandling);
    // Keeping the timestamp excludes both line pattern detection and stack trace handling. Having
    // both of them on still gives one error.
    if (k.PreserveOriginalTimestamp && (k.AutoDetectLinePattern || k.EnableStackTrace)) {
      errs.Append(Errorf(msg::kPreserveTimestamp));
    }
  }
  ValidateIncludeExcludeFilters(in.K8sTraffic.Include, in.K8sTraffic.Exclude, "K8sTraffic", errs);
  for (const auto& e : in.ECSContainers) {
    c.FilterReferences(e.LogInputCommons, "ecs input");
    c.AutoLogLevel(e.LogInputCommons);
    ValidateIncludeExcludeFilters(e.Include, e.Exclude, "ECS", errs);
    c.LateArrival(e.LateArrivalHandling);
    c.Enrichments(e.LogInputCommons);
  }
  for (const auto& s : in.S3SQSInputs) {
    c.FilterReferences(s.LogInputCommons, "s3-sqs input");
    // A role replaces the key pair, so the keys are looked at just when no role is given. Region
    // and queue are required either way.
    if (s.RoleARN.empty()) {
      if (s.AWSAccessKeyID.empty()) errs.Append(Errorf(msg::kS3KeyID));
      if (s.AWSAccessSecret.empty()) errs.Append(Errorf(msg::kS3Secret));
    }
    if (s.AWSRegion.empty()) errs.Append(Errorf(msg::kS3Region));
    if (s.SQSURL.empty()) errs.Append(Errorf(msg::kS3Queue));
    if (!s.LogType.empty() && !IsS3LogType(s.LogType)) {
      errs.Append(Errorf(msg::kS3LogType, s.LogType));
    }
    c.Enrichments(s.LogInputCommons);
  }
  for (const auto& w : in.CloudwatchInputs) CheckCloudwatch(c, w, errs);
  for (const auto& p : in.PubSubConsumers) {
    c.FilterReferences(p.LogInputCommons, "pubsub input");
    if (p.ProjectID.empty()) errs.Append(Errorf(msg::kPubSubProject));
    if (p.SubID.empty()) errs.Append(Errorf(msg::kPubSubSub));
    // Exactly one of key and key path may be set: neither gives one error, both give the other,
    // and a single one passes.
    if (p.Key.empty() && p.KeyPath.empty()) {
      errs.Append(Errorf(msg::kPubSubNoKey));
    } else if (!p.Key.empty() && !p.KeyPath.empty()) {
      errs.Append(Errorf(msg::kPubSubBothKeys));
    }
    c.Enrichments(p.LogInputCommons);
    c.SourceDetection(p.LogInputCommons, msg::kPubSubName);
  }
  for (const auto& o : in.OTLPs) {
    c.FilterReferences(o.LogInputCommons, "otlp input");
    if (o.Port == 0) errs.Append(Errorf(msg::kOTLPPort, o.LogInputCommons.Labels));
    if (!IsOTLPDataType(o.DataType)) errs.Append(Errorf(msg::kOTLPDataType, o.DataType));
  }
  for (const auto& n : in.NATSConsumers) CheckNATS(c, n, errs);
  c.FilterReferences(in.K8sEvents.LogInputCommons, "kubernetes event input");
}

}  // namespace fq::config::v2
