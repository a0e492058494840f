/*
 * Checks how a SourceDef turns into the names other parts key on, which features its type allows,
 * and how it survives conversion to protobuf and back. Names are built from tag, kind, host, type
 * and a part specific to the type, with group forms that join several sources under one name.
 * Further tests check that secrets stay out of printed text and that record descriptors build,
 * also when two threads ask for one at the same time.
 */
#include "fq/model/source_def.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fq/codec/record.h"
#include "fq/model/alert.h"
#include "fq/model/archive_payload.h"
#include "fq/model/health_records.h"
#include "fq/model/observation.h"
#include "fq/model/proto_convert.h"

namespace fq::model {
namespace {

// Fixes the tag to t and the host to h, so a plain source of the given type has a name starting
// with t|stat|h| and the tables below only vary the rest.
SourceDef Src(std::string type) {
  SourceDef s;
  s.Tag = "t";
  s.Host = "h";
  s.Type = std::move(type);
  return s;
}

TEST(SourceIdentity, EveryTypeHasItsForm) {
  struct Case {
    // The source comes first, then the expected Name(), GroupName() and ShortGroupName().
    SourceDef src;
    std::string name;
    std::string group;
    std::string short_group;
  };
  // Builds a source of the given type and lets the caller's lambda set the fields that type reads,
  // so each row shows just the input that matters to its name.
  auto with = [](std::string type, auto&& fill) {
    SourceDef s = Src(std::move(type));
    fill(s);
    return s;
  };
  // A statistics or health flag decides the name whatever the type is: type x with ProcessStats
  // gives t|processstat|h|process|-. The short group goes by the type text instead, so the same
  // row expects Unknown there. Types without a form of their own, such as MemoryInput, get Unknown
  // for both type and detail, and parts that are not set, as around the cloudwatch log group,
  // print as a dash.
  const Case cases[] = {
      {with("File", [](SourceDef& s) { s.Path = "/a.log"; }), "t|stat|h|File|/a.log",
       "t|stat|h|File|/a.log", "/a.log"},
      {with("WinEvent", [](SourceDef& s) { s.Path = "System"; }), "t|stat|h|WinEvent|System",
       "t|stat|h|WinEvent|System", "System"},
      {with("Demo", [](SourceDef& s) { s.DemoName = "d"; }), "t|stat|h|Demo|d", "t|stat|h|Demo|d",
       "d"},
      {with("Exec", [](SourceDef& s) { s.ExecName = "e"; }), "t|stat|h|Exec|e", "t|stat|h|Exec|e",
       "e"},
      {with("s3_sqs", [](SourceDef& s) { s.SQSURL = "q"; }), "t|stat|h|s3_sqs|q",
       "t|stat|h|s3_sqs|q", "q"},
      {with("Custom",
            [](SourceDef& s) {
              // The pairs are given with b first, yet the name lists them by key as a=1#b=2, so
              // the order of input cannot change a source's identity.
              s.MetadataFields = {{"b", "2"}, {"a", "1"}};
            }),
       "t|stat|h|Custom|a=1#b=2", "t|stat|h|Custom|a=1#b=2", "a=1#b=2"},
      {with("K8s",
            [](SourceDef& s) {
              s.PodNamespace = "ns";
              s.PodName = "p";
              s.ContainerName = "c";
              // The path is part of the name but not of the group, so the files of one container
              // share a group.
              s.Path = "/x.log";
            }),
       "t|stat|h|K8s|ns#p#c#/x.log", "t|stat|h|K8s|ns#p#c", "ns#p#c"},
      {with("Docker",
            [](SourceDef& s) {
              s.ContainerImage = "img";
              // Only the first 12 characters of the container ID enter the name, so
              // 0123456789abcdef becomes 0123456789ab.
              s.ContainerID = "0123456789abcdef";
            }),
       "t|stat|h|Docker|img-0123456789ab", "t|stat|h|Docker|img-0123456789ab", "img-0123456789ab"},
      {with("ECS",
            [](SourceDef& s) {
              s.ContainerImage = "img";
              // An ID shorter than 12 characters is used whole.
              s.ContainerID = "abc";
            }),
       "t|stat|h|ECS|img-abc", "t|stat|h|ECS|img-abc", "img-abc"},
      {with("Port",
            [](SourceDef& s) {
              s.Protocol = "tcp";
              s.Port = 514;
            }),
       "t|stat|h|Port|tcp-514", "t|stat|h|Port|tcp-514", "tcp-514"},
      {with("SplunkHEC",
            [](SourceDef& s) {
              s.Protocol = "https";
              s.Port = 8088;
            }),
       "t|stat|h|SplunkHEC|https-8088", "t|stat|h|SplunkHEC|https-8088", "https-8088"},
      {with("fqportcollector",
            [](SourceDef& s) {
              s.Protocol = "udp";
              s.Port = 1;
            }),
       "t|stat|h|fqportcollector|udp-1", "t|stat|h|fqportcollector|udp-1", "udp-1"},
      {with("fluentd",
            [](SourceDef& s) {
              // The schema takes the place of the protocol in the name. The short group has no
              // form for this type and gives Unknown, as it does for tcp, udp and http.
              s.Schema = "FluentdForward";
              s.Port = 24224;
            }),
       "t|stat|h|fluentd|FluentdForward-24224", "t|stat|h|fluentd|FluentdForward-24224", "Unknown"},
      {with("tcp", [](SourceDef& s) { s.Port = 9; }), "t|stat|h|tcp|9", "t|stat|h|tcp|9",
       "Unknown"},
      {with("udp", [](SourceDef& s) { s.Port = 9; }), "t|stat|h|udp|9", "t|stat|h|udp|9",
       "Unknown"},
      {with("http", [](SourceDef& s) { s.Port = 9; }), "t|stat|h|http|9", "t|stat|h|http|9",
       "Unknown"},
      {with("otlp",
            [](SourceDef& s) {
              s.DataType = "logs";
              s.Port = 4317;
            }),
       "t|stat|h|otlp|logs#4317", "t|stat|h|otlp|logs#4317", "logs#4317"},
      {with("kafka",
            [](SourceDef& s) {
              s.KafkaTopic = "tp";
              s.KafkaGroupID = "g";
            }),
       "t|stat|h|kafka|tp#g", "t|stat|h|kafka|tp#g", "tp#g"},
      {with("pubsub",
            [](SourceDef& s) {
              s.ProjectID = "pr";
              s.SubID = "s";
            }),
       "t|stat|h|pubsub|pr#s", "t|stat|h|pubsub|pr#s", "pr#s"},
      {with("eventhub",
            [](SourceDef& s) {
              // Endpoint and EntityPath are picked out of the connection string and the access key
              // is left out of the name. The key value ends in an equals sign, so a split must not
              // treat each equals sign as a separator.
              s.ConnectionString = "Endpoint=sb://e/;SharedAccessKey=abc=;EntityPath=hub";
            }),
       "t|stat|h|eventhub|sb://e/#hub", "t|stat|h|eventhub|sb://e/#hub", "sb://e/#hub"},
      {with("cloudwatch", [](SourceDef& s) { s.LogGroup = "lg"; }), "t|stat|h|cloudwatch|-#lg#-",
       "t|stat|h|cloudwatch|-#lg#-", "-#lg#-"},
      {with("nats",
            [](SourceDef& s) {
              // Normal mode names the source by cluster URL, stream and subject.
              s.NATSInputMode = "normal";
              s.ClusterURL = "u";
              s.StreamName = "st";
              s.Subject = "sj";
            }),
       "t|stat|h|nats|u#st#sj", "t|stat|h|nats|u#st#sj", "u#st#sj"},
      {with("nats",
            [](SourceDef& s) {
              // Distributed mode uses the subject prefix and both counts in place of the subject,
              // so changing either count changes the source's name. A mode that is neither of the
              // two falls back to Unknown.
              s.NATSInputMode = "distributed";
              s.ClusterURL = "u";
              s.StreamName = "st";
              s.SubjectPrefix = "sp";
              s.NATSTotalAgentCount = 2;
              s.NATSTotalSubjectCount = 4;
            }),
       "t|stat|h|nats|u#st#sp#2#4", "t|stat|h|nats|u#st#sp#2#4", "u#st#sp#2#4"},
      {with("nats", [](SourceDef& s) { s.NATSInputMode = "other"; }), "t|stat|h|Unknown|Unknown",
       "t|stat|h|Unknown|Unknown", "Unknown"},
      {Src("K8sEvent"), "t|stat|h|K8sEvent|-", "t|stat|h|K8sEvent|-", "K8sEvent"},
      {Src("K8sMetrics"), "t|stat|h|K8sMetrics|-", "t|stat|h|K8sMetrics|-", "K8sMetrics"},
      {Src("K8sTraffic"), "t|stat|h|K8sTraffic|-", "t|stat|h|K8sTraffic|-", "K8sTraffic"},
      {with("AgentStats", [](SourceDef& s) { s.AgentStats = true; }), "t|agentstat|h|agent|-",
       "t|agentstat|h|agent|-", "AgentStats"},
      {with("ContainerStats", [](SourceDef& s) { s.ContainerStats = true; }),
       "t|containerstat|h|container|-", "t|containerstat|h|container|-", "Unknown"},
      {with("SystemStats", [](SourceDef& s) { s.SystemStats = true; }), "t|systemstat|h|system|-",
       "t|systemstat|h|system|-", "SystemStats"},
      {with("x", [](SourceDef& s) { s.ProcessStats = true; }), "t|processstat|h|process|-",
       "t|processstat|h|process|-", "Unknown"},
      {with("x", [](SourceDef& s) { s.KubernetesStats = true; }), "t|k8sstat|h|k8s|-",
       "t|k8sstat|h|k8s|-", "Unknown"},
      {with("AgentComponentsHealth", [](SourceDef& s) { s.AgentComponentsHealth = true; }),
       "t|healthstat|h|health|-", "t|healthstat|h|health|-", "AgentComponentsHealth"},
      {with("AgentNodeHealth", [](SourceDef& s) { s.AgentNodesHealth = true; }),
       "t|healthstat|h|health|-", "t|healthstat|h|health|-", "AgentNodeHealth"},
      {Src("PipelineIOStats"), "t|stat|h|Unknown|Unknown", "t|stat|h|Unknown|Unknown", "Unknown"},
      {Src("MemoryInput"), "t|stat|h|Unknown|Unknown", "t|stat|h|Unknown|Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.src.Name(), c.name);
    EXPECT_EQ(c.src.GroupName(), c.group);
    EXPECT_EQ(c.src.ShortGroupName(), c.short_group);
    // The cluster name keeps the source's own type even where Name() replaces it. For the nats row
    // with mode other, Name() gives t|stat|h|Unknown|Unknown but the cluster name is
    // t|cluster|h|nats|Unknown.
    EXPECT_EQ(c.src.ClusterFullSourceName(), "t|cluster|h|" + c.src.Type + "|" + c.short_group);
  }
}

TEST(SourceIdentity, FileGlobsParentsAndAggregatorForms) {
  SourceDef f = Src("File");
  f.Tag = "prod";
  f.Host = "h1";
  f.Path = "/var/log/a.log";
  // The glob replaces the path in both group forms, so files matched by one glob form one group,
  // while Name() still tells them apart.
  f.GlobPath = "/var/log/*.log";
  EXPECT_EQ(f.Name(), "prod|stat|h1|File|/var/log/a.log");
  EXPECT_EQ(f.GroupName(), "prod|stat|h1|File|/var/log/*.log");
  EXPECT_EQ(f.ShortGroupName(), "/var/log/*.log");
  EXPECT_EQ(f.ShortName(), "/var/log/a.log");
  // A separate source leaves the glob's group and is grouped by its own path.
  f.SeparateSource = true;
  EXPECT_EQ(f.GroupName(), f.Name());
  EXPECT_EQ(f.ShortGroupName(), "/var/log/a.log");

  SourceDef demo = Src("Demo");
  demo.Tag = "prod";
  // An empty host keeps its slot, leaving two separators side by side, so the later parts do not
  // move.
  demo.Host = "";
  demo.DemoName = "d";
  EXPECT_EQ(demo.Name(), "prod|stat||Demo|d");

  // Parent suffixes: the name names the parent source, group forms the parent group.
  SourceDef child = Src("File");
  child.Path = "/a";
  child.GlobPath = "/*";
  child.ParentSourceName = "p";
  child.ParentGroupName = "g";
  EXPECT_EQ(child.Name(), "t|stat|h|File|/a<=p");
  EXPECT_EQ(child.GroupName(), "t|stat|h|File|/*<=g");
  EXPECT_EQ(child.ShortGroupName(), "/*<=g");
  // The aggregation form drops the host and the path and puts the given text after the type, so
  // sources on different hosts can share it.
  EXPECT_EQ(child.GroupNameForAggregation("x"), "t|stat|File#x<=g");
  SourceDef demo_child = Src("Demo");
  demo_child.DemoName = "d";
  demo_child.ParentSourceName = "p";
  demo_child.ParentGroupName = "g";
  // A Demo source has no separate group form, so its group ends in the parent source name p and
  // not in the parent group g.
  EXPECT_EQ(demo_child.GroupName(), "t|stat|h|Demo|d<=p");

  SourceDef agg = Src("File");
  agg.Tag = "t";
  agg.Host = "agg";
  agg.AgentMode = "aggregator";
  // In aggregator mode the escaped logical source supplies the last part of the name and of both
  // group forms; no path is set here.
  agg.EscapedLogicalSource = "a##b";
  EXPECT_EQ(agg.Name(), "t|stat|agg|File|a##b");
  EXPECT_EQ(agg.GroupName(), "t|stat|agg|File|a##b");
  EXPECT_EQ(agg.ShortGroupName(), "a##b");
  // The parent is appended after <= in the full name and in the short group alike.
  agg.EscapedParentLogicalSource = "p##q";
  EXPECT_EQ(agg.Name(), "t|stat|agg|File|a##b<=p##q");
  EXPECT_EQ(agg.ShortGroupName(), "a##b<=p##q");

  // A field that holds the placeholder gets the host too.
  SourceDef odd = Src("File");
  // The host is filled in together with its separator, so the placeholder turns into h| and the
  // path x{{host}}y becomes xh|y.
  odd.Path = "x{{host}}y";
  EXPECT_EQ(odd.NameModeIndependent(), "t|stat|h|File|xh|y");
}

TEST(SourcePredicates, StatisticsAndTypesDecide) {
  struct Case {
    std::string type;
    bool stats, heartbeat;
    bool log_forward, archive, rules, onboarding, events;
  };
  // Statistics switch off each feature in the table, while a heartbeat only takes away onboarding.
  // Docker is refused onboarding but allowed the other log features, otlp is not archived,
  // K8sTraffic only supports rules, and K8sEvent only produces events.
  const Case cases[] = {
      {"File", false, false, true, true, true, true, false},
      {"File", true, false, false, false, false, false, false},
      {"File", false, true, true, true, true, false, false},
      {"Docker", false, false, true, true, true, false, false},
      {"K8s", false, false, true, true, true, true, false},
      {"ECS", false, false, true, true, true, true, false},
      {"otlp", false, false, true, false, true, false, false},
      {"K8sTraffic", false, false, false, false, true, false, false},
      {"K8sEvent", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.stats ? " stats" : "") + (c.heartbeat ? " heartbeat" : ""));
    SourceDef s = Src(c.type);
    s.AgentStats = c.stats;
    s.AgentHeartbeat = c.heartbeat;
    // A heartbeat does not count as a statistics source: the third row has the heartbeat flag set
    // and still expects false.
    EXPECT_EQ(s.IsStatSource(), c.stats);
    EXPECT_EQ(s.LogForwardEligible(), c.log_forward);
    EXPECT_EQ(s.ArchiveEligible(), c.archive);
    EXPECT_EQ(s.SupportsProcessingRules(), c.rules);
    EXPECT_EQ(s.OnboardingEligible(), c.onboarding);
    EXPECT_EQ(s.ProducesEvents(), c.events);
  }
}

// Every field of the conversion table set to a distinct value.
SourceDef FullSource() {
  // Distinct values make a swapped pair of fields visible after the round trip; two fields with
  // equal content would hide it.
  SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  s.Type = "K8s";
  // One label is true and one false, so a conversion that kept only the keys would be noticed.
  s.Labels = {{"a", true}, {"b", false}};
  s.ContainerImage = "img";
  s.ContainerID = "cid";
  s.Path = "/p";
  s.GlobPath = "/g*";
  s.PodNamespace = "ns";
  s.PodName = "pod";
  s.ContainerName = "cn";
  s.PodOwner = "owner";
  s.Port = 8080;
  s.Protocol = "tcp";
  s.ConnectionString = "Endpoint=e;EntityPath=p";
  s.KafkaTopic = "kt";
  s.KafkaGroupID = "kg";
  s.SQSURL = "sqs";
  s.AWSRegion = "eu";
  s.LogGroup = "lg";
  s.LogStream = "ls";
  s.ExecName = "ex";
  s.DemoName = "dm";
  s.ProjectID = "prj";
  s.SubID = "sub";
  s.MetadataFields = {{"m", "1"}};
  s.DataType = "logs";
  s.NATSInputMode = "normal";
  s.ClusterURL = "nats://x";
  s.StreamName = "st";
  s.Subject = "sj";
  s.SubjectPrefix = "sp";
  s.NATSTotalAgentCount = 3;
  s.NATSTotalSubjectCount = 9;
  // Differs from the log stream value ls, so the two cannot be confused.
  s.LogicalSource = "ls1";
  s.ParentSourceName = "psn";
  s.ParentGroupName = "pgn";
  s.ParentLogicalSource = "pls";
  return s;
}

TEST(SourceProto, RoundTripKeepsTheTableAndEmptiesTheRest) {
  SourceDef s = FullSource();
  // The copy must be taken before the lines below add fields the message does not carry, or the
  // comparison would expect them back.
  SourceDef expected = s;
  // Fields outside the table stay behind.
  s.FilterDefs.push_back(FilterDef{});
  s.Attributes = {{"x", "y"}};
  s.AgentMode = "aggregator";
  s.EscapedLogicalSource = "e";
  s.StorageAccountKey = "secret";
  s.DockerMode = true;
  s.ExecInterval = std::chrono::seconds(5);

  auto m = ToProto(s);
  std::string bytes;
  // Going through bytes tests the wire form as well, not just the copy between the two structs.
  ASSERT_TRUE(m.SerializeToString(&bytes));
  auto parsed = ParseProto<aggregator::SourceDef>(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message();
  SourceDef back = SrcDefFromProto(*parsed);
  // On failure both records are printed in full, which shows the field that differs.
  EXPECT_TRUE(codec::RecordEqual(back, expected)) << Sprintf("%+v\n%+v", back, expected);
  EXPECT_TRUE(back.FilterDefs.empty());
  EXPECT_TRUE(back.Attributes.empty());
  EXPECT_EQ(back.AgentMode, "");
  EXPECT_FALSE(back.DockerMode);
}

TEST(SourceProto, BytesThatDoNotParseNameTheMessage) {
  // Each 0xff byte has its continuation bit set, so the first number in the message never ends and
  // parsing must fail.
  auto parsed = ParseProto<aggregator::SourceDef>("\xff\xff\xff");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message().find("aggregator.SourceDef"), std::string::npos);
}

TEST(SourceDefText, SecretsPrintMasked) {
  SourceDef s = Src("eventhub");
  // The key sits inside a longer text here, so masking has to cover the connection string and not
  // just fields that hold nothing but a secret.
  s.ConnectionString = "Endpoint=e;SharedAccessKey=topsecret";
  s.StorageAccountKey = "storagekey";
  s.AWSAccessSecret = "awssecret";
  s.KafkaSASLConfig = SASLConfig{"u", "saslpass", "PLAIN"};
  TLS tls;
  // Nested records must mask their own secrets too, since printing the source also prints its TLS
  // and SASL settings.
  tls.KeyPassword = "keypass";
  s.TLS = tls;
  const std::string text = Sprintf("%+v", s);
  for (auto secret : {"topsecret", "storagekey", "awssecret", "saslpass", "keypass"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // An ordinary field must still be readable; otherwise empty output would pass the checks above.
  EXPECT_NE(text.find("Type:eventhub"), std::string::npos);
}

// The agent builds a record's descriptor at its first use, not at start-up: each record the
// model declares builds here (a declaration whose keys collide stops the test program).
TEST(RecordDescriptors, EveryModelRecordBuilds) {
  // Asking for type_name() forces the descriptor to be built, and the comparison below ties each
  // one to its record. A new model record needs its own row to be covered.
  const std::vector<std::pair<std::string_view, std::string_view>> built = {
      {codec::DescriptorOf<HealthEntry>().type_name(), "HealthEntry"},
      {codec::DescriptorOf<HealthReportConfigurationOverrideHost>().type_name(),
       "HealthReportConfigurationOverrideHost"},
      {codec::DescriptorOf<HealthReportConfigurationCluster>().type_name(),
       "HealthReportConfigurationCluster"},
      {codec::DescriptorOf<HealthReportConfiguration>().type_name(), "HealthReportConfiguration"},
      {codec::DescriptorOf<SourceDef>().type_name(), "SourceDef"},
      {codec::DescriptorOf<AlertRecord>().type_name(), "AlertRecord"},
      {codec::DescriptorOf<FindingRecord>().type_name(), "FindingRecord"},
      {codec::DescriptorOf<ArchiveLogPayload>().type_name(), "ArchiveLogPayload"},
      {codec::DescriptorOf<JSONObservation>().type_name(), "JSONObservation"},
      {codec::DescriptorOf<FlattenedObservation>().type_name(), "FlattenedObservation"},
  };
  for (const auto& [got, want] : built) EXPECT_EQ(got, want);
}

// Two threads that use a record's descriptor first at the same time get the same text as a
// later use.
TEST(RecordDescriptors, FirstUseFromTwoThreadsEncodesTheSame) {
  SourceDef s = Src("file");
  s.Path = "/var/log/a.log";
  s.Tag = "t";
  // Each thread writes its own element, so the strings need no lock.
  std::string texts[2];
  {
    // The jthread destructors join at the end of this block, so both texts are complete before
    // they are read below.
    std::jthread a([&] { texts[0] = codec::EncodeJson(s).value_or("error"); });
    std::jthread b([&] { texts[1] = codec::EncodeJson(s).value_or("error"); });
  }
  const std::string later = codec::EncodeJson(s).value_or("error");
  // A failed encoding yields the text error in all three places, and the comparisons below would
  // then still match. Looking for the path rules that out.
  EXPECT_NE(later.find("\"/var/log/a.log\""), std::string::npos) << later;
  EXPECT_EQ(texts[0], later);
  EXPECT_EQ(texts[1], later);
}

}  // namespace
}  // namespace fq::model
