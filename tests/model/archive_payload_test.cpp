#include "fq/model/archive_payload.h"

#include <gtest/gtest.h>

#include "fq/codec/record.h"

namespace fq::model {
namespace {

std::string Stream(const ArchiveLogPayload& p) {
  std::string out;
  {
    codec::JsonWriter w(out);
    p.MarshalEasyJSON(w);
  }
  return out;
}

TEST(ArchivePayloadStream, WriterKeysAndOrder) {
  ArchiveLogPayload p;
  EXPECT_EQ(Stream(p), "{}");
  p.Timestamp = 5;
  EXPECT_EQ(Stream(p), R"({"timestamp":5})");
  ArchiveLogPayload skipped;
  skipped.OrgID = "o";
  skipped.Length = 9;
  skipped.CustomSourceTags.DataType = "log";
  skipped.OtherTags = {{"a", "b"}};
  EXPECT_EQ(Stream(skipped), "{}");
  ArchiveLogPayload full;
  full.Tag = "t";
  full.Raw = "a \"quoted\" <line>";
  full.LogicalSource = "ls";
  full.CustomSourceTags.K8sPodName = "pod";
  full.CustomSourceTags.IntegrationName = "in";
  EXPECT_EQ(Stream(full),
            R"({"tag":"t","raw":"a \"quoted\" \u003cline\u003e","logical_source":"ls",)"
            R"("k8s_pod_name":"pod","integration_name":"in"})");
}

TEST(ArchivePayloadStream, ReaderSkipsAndRefuses) {
  ArchiveLogPayload p;
  p.Host = "keep";
  p.Length = 3;
  ASSERT_TRUE(p.UnmarshalEasyJSON(R"({"tag":"a","length":7,"nested":{"x":[1,2]},"host":null})"));
  EXPECT_EQ(p.Tag, "a");
  EXPECT_EQ(p.Host, "keep");
  EXPECT_EQ(p.Length, 3);
  ASSERT_TRUE(p.UnmarshalEasyJSON("null"));
  EXPECT_EQ(p.Tag, "a");
  // A value of the wrong kind is an error naming the key, and nothing already read is lost.
  auto bad = p.UnmarshalEasyJSON(R"({"tag":"b","host":5})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("host"), std::string::npos);
  EXPECT_EQ(p.Tag, "a");
  EXPECT_FALSE(p.UnmarshalEasyJSON(R"({"tag":"b"} trailing)"));
  EXPECT_FALSE(p.UnmarshalEasyJSON(R"({"timestamp":"5"})"));
  // What the writer writes, the reader restores.
  ArchiveLogPayload full;
  full.Timestamp = 99;
  full.Tag = "t";
  full.Source = "s";
  full.CustomSourceTags.FileGlobPath = "/g";
  ArchiveLogPayload back;
  ASSERT_TRUE(back.UnmarshalEasyJSON(Stream(full)));
  EXPECT_TRUE(codec::RecordEqual(back, full));
}

TEST(ArchivePayloadFastJSON, TreeReaderCases) {
  auto read = [](std::string_view json, ArchiveLogPayload p = {}) {
    auto v = codec::ParseJson(json, {.keep_integers = true});
    EXPECT_TRUE(v);
    p.UnmarshalFromFastJSON(*v);
    return p;
  };
  EXPECT_EQ(read(R"({"timestamp":1.5})").Timestamp, 0);
  EXPECT_EQ(read(R"({"timestamp":12})").Timestamp, 12);
  auto tags = read(R"({"other_tags":{"a":"x","b":3}})");
  EXPECT_EQ(tags.OtherTags, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}}));
  ArchiveLogPayload start;
  start.OrgID = "keep";
  start.Raw = "old";
  auto org = read(R"({"org_id":5})", start);
  EXPECT_EQ(org.OrgID, "keep");
  EXPECT_EQ(org.Raw, "");
  EXPECT_EQ(read(R"({"org_id":""})", start).OrgID, "");
  EXPECT_EQ(read(R"({"source_name":"s","k8s_namespace":"ns"})").CustomSourceTags.K8sNamespace,
            "ns");
  // Every field the writer writes comes back, whatever its key's place among the others.
  ArchiveLogPayload full;
  full.Timestamp = 1714557600000;
  full.Raw = "raw line";
  full.Tag = "tag";
  full.Host = "host";
  full.SourceType = "K8s";
  full.Source = "/var/log/x.log";
  full.Level = "info";
  full.AgentBuildVersion = "v1";
  full.LogicalSource = "K8s,ns";
  full.OrgID = "org";
  full.Length = 8;
  full.CustomSourceTags.K8sNamespace = "ns";
  full.CustomSourceTags.ECSCluster = "cluster";
  full.CustomSourceTags.DataType = "dt";
  full.OtherTags = {{"a", "1"}, {"z", "2"}};
  full.LogFields = {{"f", "3"}};
  // The stream reader is the reference: both readers restore the same record.
  const std::string json = Stream(full);
  ArchiveLogPayload easy;
  ASSERT_TRUE(easy.UnmarshalEasyJSON(json));
  auto back = read(json);
  EXPECT_TRUE(codec::RecordEqual(back, easy)) << json;
  EXPECT_EQ(back.Raw, full.Raw);
  EXPECT_EQ(back.LogicalSource, full.LogicalSource);
  EXPECT_EQ(back.CustomSourceTags.K8sNamespace, "ns");
}

TEST(ArchivePayload, BucketKeysAndAttributes) {
  ArchiveLogPayload p;
  EXPECT_EQ(p.GetBucketKey(), "");
  p.Tag = "t";
  p.SourceType = "File";
  p.CustomSourceTags.FileGlobPath = "/var/log/*.log";
  EXPECT_EQ(p.GetBucketKey(), "tag=t|source_type=File|globPath=/var/log/*.log");
  ArchiveLogPayload k;
  k.SourceType = "K8s";
  k.CustomSourceTags.K8sNamespace = "ns";
  EXPECT_EQ(k.GetBucketKey(),
            "source_type=K8s|container_image=|container_name=|controllerKind=|"
            "controllerLogicalName=|namespace_name=ns|pod_name=");
  p.Host = "h";
  p.Source = "src";
  EXPECT_EQ(p.GetAttributeVal("host"), std::make_pair(std::string("h"), true));
  EXPECT_EQ(p.GetAttributeVal("source"), std::make_pair(std::string("src"), true));
  EXPECT_EQ(p.GetAttributeVal("Host"), std::make_pair(std::string(), false));
}

TEST(ArchivePayload, DataModelJsonPutsTagsAtTheTop) {
  ArchiveLogPayload p;
  p.Timestamp = 1;
  p.Raw = "r";
  p.CustomSourceTags.DataType = "log";
  p.TagsMetadata = {{"k", TagMetadata{"source"}}};
  p.OrgID = "o";
  EXPECT_EQ(
      *codec::EncodeJson(p),
      R"({"timestamp":1,"raw":"r","data_type":"log","tags_metadata":{"k":{"type":"source"}},"org_id":"o"})");
}

TEST(ArchivePayload, AvroSchemaTextHasTheFieldsInOrder) {
  auto schema = codec::ParseJson(ArchiveLogPayloadAvroSchema());
  ASSERT_TRUE(schema) << schema.error().message();
  const auto* fields = schema->Find("fields");
  ASSERT_NE(fields, nullptr);
  ASSERT_NE(fields->AsList(), nullptr);
  ASSERT_EQ(fields->AsList()->size(), 31u);
  EXPECT_EQ(*(*fields->AsList())[0].Find("name")->AsText(), "timestamp");
  EXPECT_EQ(*(*fields->AsList())[10].Find("name")->AsText(), "ecs_cluster");
  EXPECT_EQ(*(*fields->AsList())[30].Find("name")->AsText(), "org_id");
  EXPECT_EQ(*schema->Find("namespace")->AsText(), "com.fernquill");
  EXPECT_NE(ArchiveLogPayloadAvroSchema().find("\n    \"type\": \"record\""), std::string::npos);
}

}  // namespace
}  // namespace fq::model
