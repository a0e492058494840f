/*
 * Checks the Kubernetes event conversions and the records kept in the store. Watched objects are
 * turned into plain events with text timestamps, measured and flattened into dotted keys. The
 * store cases cover size estimates, merging of statistics, a JSON round trip and the tags derived
 * from a query.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fq/codec/record.h"
#include "fq/model/k8s_event.h"
#include "fq/model/store_records.h"
#include "fq/runtime/logger.h"
#include "support/capture_logger.h"

namespace fq::model {
namespace {

using namespace std::chrono;

TEST(K8sEvents, ToEventTimesAndSizes) {
  K8sEventObject e;
  // The extra 123456 microseconds vanish from FirstTimestamp, which is written in whole seconds,
  // while EventTime below keeps them. A time that is not set becomes an empty text.
  e.FirstTimestamp = sys_days{2024y / 3 / 5} + 4h + 5min + 6s + 123456us;
  e.Count = 2;
  Event ev = ToEvent(e);
  EXPECT_EQ(ev.FirstTimestamp, "2024-03-05T04:05:06Z");
  EXPECT_EQ(ev.LastTimestamp, "");
  e.FirstTimestamp.reset();
  e.LastTimestamp = sys_days{2024y / 3 / 5};
  e.EventTime = sys_days{2024y / 3 / 5} + 123456us;
  ev = ToEvent(e);
  EXPECT_EQ(ev.FirstTimestamp, "");
  EXPECT_EQ(ev.LastTimestamp, "2024-03-05T00:00:00Z");
  EXPECT_EQ(ev.EventTime, "2024-03-05T00:00:00.123456Z");

  EXPECT_EQ(Event{}.Size(), 4);
  auto watched = ToWatchEvent(K8sWatchEvent{"ADDED", std::make_shared<K8sEventObject>()});
  ASSERT_TRUE(watched);
  // An empty event measures 4, and the five letters of "ADDED" bring it to 9.
  EXPECT_EQ(watched->Size(), 9);

  // Another kind of object in the watch stream must give an error that carries its TypeName,
  // instead of being read as an event.
  struct Pod final : K8sObject {
    std::string_view TypeName() const override { return "*v1.Pod"; }
  };
  auto wrong = ToWatchEvent(K8sWatchEvent{"ADDED", std::make_shared<Pod>()});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unexpected watch event object type, type: *v1.Pod");
}

TEST(K8sEvents, FlattenKeepsTheNestedKeys) {
  WatchedEvent w;
  w.Type = "ADDED";
  w.Object.InvolvedObject.Name = "pod-1";
  w.Object.Count = 3;
  auto flat = w.Flatten();
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->at("type"), "ADDED");
  EXPECT_EQ(flat->at("object.involvedObject.name"), "pod-1");
  // Numbers become text in the flat map, and a field left empty, such as the reason below, gets no
  // key at all.
  EXPECT_EQ(flat->at("object.count"), "3");
  EXPECT_EQ(flat->count("object.reason"), 0u);
}

TEST(K8sEvents, NamespaceLookupAndTrimming) {
  test::CaptureLogger log;
  runtime::Logger& logger = log;
  const std::string path = ::testing::TempDir() + "/fq_namespace";
  std::ofstream(path) << "team-a\n";
  // The file is returned as it is, including the line end; a missing file gives the default name
  // and a log line.
  EXPECT_EQ(GetLocalResourceNamespace(logger, path), "team-a\n");
  EXPECT_EQ(GetLocalResourceNamespace(logger, path + ".missing"), "fernquill");
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().back().find("No namespace file is found, returning default one"),
            std::string::npos);
  runtime::Vars vars;
  vars.Set("FQ_K8S_RESOURCE_NAMESPACE", "from-env");
  EXPECT_EQ(GetResourceNamespace(logger, vars), "from-env");
  std::remove(path.c_str());

  struct Case {
    std::string_view in, out;
  };
  // The part after the last dash is cut when it is empty, all digits, or lower-case letters mixed
  // with digits. A tail of letters alone, as in my-app, or one with a capital, as in a-B2, stays.
  const Case cases[] = {
      {"web-5d8f7c9b4", "web"}, {"job-123", "job"}, {"my-app", "my-app"}, {"a-", "a"},
      {"abc", "abc"},           {"a-b-12", "a-b"},  {"a-B2", "a-B2"}};
  for (const auto& c : cases) EXPECT_EQ(TrimAfterLastDash(c.in), c.out) << c.in;
}

TEST(StoreRecords, ByteSizeReduceAndPatternStats) {
  EXPECT_EQ(DataPoint{}.ByteSize(), 104);
  DataPoint p;
  p.Name = "abc";
  p.Attributes = {{"k", "vv"}};
  // The fixed 104 plus 3 for the name, 1 for the key and 2 for the value make 110.
  EXPECT_EQ(p.ByteSize(), 110);

  StreamStats a;
  // Adding b's single byte goes past the largest 32-bit value, and the sum is expected to wrap to
  // the smallest.
  a.NumBytes = INT32_MAX;
  StreamStats b;
  b.NumBytes = 1;
  b.NumLines = 2;
  auto entry = std::make_shared<StreamStats>();
  entry->NumLines = 5;
  b.GranularStats[{"src", "log"}] = entry;
  a.Reduce(b);
  EXPECT_EQ(a.NumBytes, INT32_MIN);  // wraps
  EXPECT_EQ(a.NumLines, 2);
  ASSERT_EQ(a.GranularStats.size(), 1u);
  // C++ copies the entries: a later change to one record never shows in the other.
  EXPECT_NE(a.GranularStats.at({"src", "log"}), entry);
  a.Reduce(b);
  // The second merge adds 5 to the copy held by a, giving 10, while b's own entry stays at 5.
  EXPECT_EQ(a.GranularStats.at({"src", "log"})->NumLines, 10);
  EXPECT_EQ(entry->NumLines, 5);

  PatternStat s{12, 1.5, 3};
  PatternStat back;
  ASSERT_TRUE(back.UnmarshalBinary(s.MarshalBinary()));
  EXPECT_EQ(back.Timestamp, 12);
  EXPECT_EQ(back.Count, 1.5);
  EXPECT_EQ(back.Sum, 3);
  EXPECT_EQ(s.MarshalBinary(), R"({"ts":12,"count":1.5,"sum":3})");
  EXPECT_FALSE(back.UnmarshalBinary("not json"));
  // A failed read leaves the earlier contents untouched.
  EXPECT_EQ(back.Timestamp, 12);
}

TEST(StoreRecords, HierarchyAndQueryTags) {
  SumHistory h;
  h.Attributes = {{"file_glob_path", "/g"}, {"k8s_namespace", "ns"}};
  EXPECT_EQ(h.ToLogicalSourceHierarchyString("Port", "p1"), "Port,p1");
  // For File the path comes from the attributes and replaces the argument "x", whereas Port uses
  // the argument given.
  EXPECT_EQ(h.ToLogicalSourceHierarchyString("File", "x"), "File,/g");

  LogQuery q;
  EXPECT_EQ(LogQueryToSourceTags(q), CustomSourceTags{});
  q.MultiTermsFields.SourceType = {"K8s", "Docker", "Other"};
  q.MultiTermsFields.K8sNamespace = {"ns1", "ns2"};
  q.MultiTermsFields.DockerImageName = {"img"};
  q.MultiTermsFields.FileGlobPath = {"/g"};
  auto tags = LogQueryToSourceTags(q);
  // Of several values the first is taken. Source types are handled one by one, so K8s and Docker
  // both fill their tag, while the file path is ignored because File is not among the types.
  EXPECT_EQ(tags.K8sNamespace, "ns1");
  EXPECT_EQ(tags.DockerImageName, "img");
  EXPECT_EQ(tags.FileGlobPath, "");
  EXPECT_EQ(tags.DataType, "");
}

}  // namespace
}  // namespace fq::model
