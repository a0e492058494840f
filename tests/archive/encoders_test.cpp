// The archive's compressors and encoders by name, the JSON document of a record and the
// metadata summary.
#include "fq/archive/encoders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fixtures.h"
#include "fq/archive/payload.h"
#include "fq/archive/writer.h"
#include "fq/codec/gzip.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

using ::testing::HasSubstr;

// Takes archive output apart stage by stage and compares it with exact bytes. Bytes go through a
// named compressor into a string sink, and records go through an encoder that writes into such a
// compressor, so the sink's string and the compressor must outlive whatever writes to them. The
// record's JSON is first pinned against golden text, and then serves as the reference for the line
// writer that keeps state between records. The metadata tests feed records into one map and check
// the summary that builds up per source.
TEST(ArchiveCompressor, GzipHeaderNamesTheAgentUntilReset) {
  FakeClock clock;  // 2024-01-01T00:00:00Z
  std::string out;
  codec::StringSink sink(&out);
  auto c = NewCompressor("gzip", &sink, clock);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Write("first archive\n"));
  ASSERT_TRUE((*c)->Close());
  // The fake clock's start in Unix seconds, 0x65920080. Gzip stores it with the lowest byte first,
  // so the loop appends 80 00 92 65.
  const uint32_t mtime = 1704067200;
  // The gzip magic, then method 8 (deflate) and flag 0x08, which announces a file name after the
  // fixed header.
  std::string header("\x1f\x8b\x08\x08", 4);
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((mtime >> (8 * i)) & 0xff));
  // The length 2 is needed because the literal starts with a NUL and would otherwise give an empty
  // string. The name itself ends with a NUL in the header.
  header += std::string("\x00\xff", 2) + "fernquill" + std::string(1, '\0');
  EXPECT_EQ(out.substr(0, header.size()), header);

  // Copied before the clear, since the sink goes on writing into the same string and the first
  // archive is needed again below.
  const std::string first = out;
  out.clear();
  (*c)->Reset(&sink);
  ASSERT_TRUE((*c)->Write("second archive\n"));
  ASSERT_TRUE((*c)->Close());
  // The flag byte is 0 here, so no name follows, and the four time bytes are 0 as well. The
  // explicit length keeps the NULs in the expected string.
  EXPECT_EQ(out.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10))
      << "after a reset: no name, no time";

  const std::string gzip = test::FindProgram("gzip");
  FQ_REQUIRE_PEER(gzip, "gzip");
  test::TempDir dir("archive-gzip");
  // Gzip members placed one after another decompress to their joined contents, so one run checks
  // both archives, including their trailers.
  test::WriteFile(dir.Path("a.gz"), first + out);
  auto r = test::RunShell(gzip + " -dc " + dir.Path("a.gz"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "first archive\nsecond archive\n");
}

TEST(ArchiveCompressor, NamesAndTheirErrors) {
  std::string out;
  codec::StringSink sink(&out);
  for (const char* name : {"gzip", "zstd", "snappy", "uncompressed"}) {
    EXPECT_TRUE(NewCompressor(name, &sink)) << name;
  }
  // An unknown outer compressor is an error that repeats the name, unlike the unknown codec inside
  // Parquet at the end of this test.
  auto lz4 = NewCompressor("lz4", &sink);
  ASSERT_FALSE(lz4);
  EXPECT_EQ(lz4.error().message(), "unsupported compression type: lz4");

  auto c = NewCompressor("uncompressed", &sink);
  // The encoder gets a plain pointer, so c keeps ownership of the compressor.
  auto json = NewEncoder(c->get(), "json", "gzip", false, 0);
  EXPECT_TRUE(json);
  auto xml = NewEncoder(c->get(), "xml", "gzip", false, 0);
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().message(), "unsupported encoding type: xml");
  // An unknown codec name inside Parquet falls back to SNAPPY rather than failing.
  EXPECT_TRUE(NewEncoder(c->get(), "parquet", "lz4", true, 0));
}

TEST(ArchiveJson, DocumentsAsGoldenBytes) {
  struct Case {
    std::string name;
    model::ArchiveLogPayload record;
    std::string json;
  };
  // Two members are set, so the expected text also shows that zero numbers, empty strings and
  // empty maps are left out.
  model::ArchiveLogPayload minimal;
  minimal.Timestamp = 1700000000123;
  minimal.Raw = "a <tag> & b";
  model::ArchiveLogPayload full = testing::FullRecord(1, 1);
  // Given out of order on purpose: the document must list alpha before zeta.
  full.OtherTags = {{"zeta", "1"}, {"alpha", "2"}};
  // An entry with an empty type still appears, as "e":{}, although the type inside it is left out.
  full.TagsMetadata = {{"k", model::TagMetadata{"source"}}, {"e", model::TagMetadata{}}};
  const Case cases[] = {
      {"only timestamp and raw", minimal,
       R"({"timestamp":1700000000123,"raw":"a \u003ctag\u003e \u0026 b"})"},
      {"every field", full,
       R"({"timestamp":1700000000001,"tag":"prod","host":"host-1","source_type":"File",)"
       R"("source_name":"/var/log/app-1.log","raw":"line 1 \u003cb\u003e \u0026 more",)"
       R"("length":101,"level":"info","build_version":"v1.2.3","logical_source":"app",)"
       R"("ecs_cluster":"t0-1","ecs_container":"t1-1","ecs_task_family":"t2-1",)"
       R"("ecs_task_version":"t3-1","k8s_namespace":"t4-1","k8s_controller_kind":"t5-1",)"
       R"("k8s_controller_logical_name":"t6-1","k8s_pod_name":"t7-1",)"
       R"("k8s_container_name":"t8-1","k8s_container_image":"t9-1",)"
       R"("docker_container_name":"t10-1","docker_image":"t11-1","file_glob_path":"t12-1",)"
       R"("target":"t13-1","integration_name":"t14-1","data_type":"t15-1",)"
       R"("other_tags":{"alpha":"2","zeta":"1"},"tags_metadata":{"e":{},"k":{"type":"source"}},)"
       R"("log_fields":{"f0":"fv0-1"},"full_source_name":"prod|log|host-1|File|app-1",)"
       R"("org_id":"org-1"})"},
      {"empty", model::ArchiveLogPayload{}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArchiveJson(c.record), c.json);
  }
}

// Records written one after another, the members from their source kept from the record
// before: each comes out as its own document, whichever member changes from one to the next.
TEST(ArchiveJson, LinesOfSuccessiveRecordsAreEachRecordsDocument) {
  using P = model::ArchiveLogPayload;
  const P base = testing::FullRecord(1, 1);
  // Each function edits the record in place. Its name labels the failure trace.
  const struct {
    const char* name;
    void (*change)(P&);
  } changes[] = {
      {"the same source", [](P&) {}},
      {"another line", [](P& p) { p.Raw = "next \"quoted\" <line>"; }},
      {"no timestamp", [](P& p) { p.Timestamp = 0; }},
      {"no line", [](P& p) { p.Raw.clear(); }},
      {"no maps",
       [](P& p) {
         p.OtherTags.clear();
         p.TagsMetadata.clear();
         p.LogFields.clear();
       }},
      {"only tags metadata",
       [](P& p) {
         p.OtherTags.clear();
         p.LogFields.clear();
         // Leaves the middle one of the three maps alone, with an entry that has an empty
         // document.
         p.TagsMetadata = {{"e", {}}};
       }},
      {"tag", [](P& p) { p.Tag = "staging"; }},
      {"host", [](P& p) { p.Host = "host-<2>"; }},
      {"source type", [](P& p) { p.SourceType = "Docker"; }},
      {"source", [](P& p) { p.Source.clear(); }},
      {"length", [](P& p) { p.Length = 0; }},
      {"level", [](P& p) { p.Level = "error"; }},
      {"build version", [](P& p) { p.AgentBuildVersion = "v2"; }},
      {"logical source", [](P& p) { p.LogicalSource = "app & more"; }},
      {"a source tag", [](P& p) { p.CustomSourceTags.K8sPodName = "pod-9"; }},
      {"the last source tag", [](P& p) { p.CustomSourceTags.DataType.clear(); }},
      {"full source name", [](P& p) { p.FullSourceName = "prod|log|host-1|File|app-9"; }},
      {"org", [](P& p) { p.OrgID.clear(); }},
      {"no source at all", [](P& p) { p = P{.Timestamp = 5, .Raw = "bare"}; }},
      {"nothing", [](P& p) { p = P{}; }},
      {"only a map",
       [](P& p) {
         // Replaces the whole record, so the map is the first member written and no comma may come
         // before it.
         p = P{.LogFields = {{"k", "v"}}};
       }},
      {"only the end", [](P& p) { p = P{.OrgID = "org-2"}; }},
  };
  // Each change alone after the base record, then all of them one after another.
  std::vector<P> records;
  // Pushing the base again each time tests both directions: from the base to the change, and from
  // the change back to the base.
  for (const auto& c : changes) {
    records.push_back(base);
    P changed = base;
    c.change(changed);
    records.push_back(changed);
  }
  P cumulative = base;
  for (const auto& c : changes) {
    c.change(cumulative);
    records.push_back(cumulative);
  }
  // One instance serves all records, so what it keeps from one record is in play for the next.
  ArchiveJsonLines lines;
  std::string got;
  for (size_t i = 0; i < records.size(); ++i) {
    // The first records come in pairs, so i / 2 finds their change: index 5 is the changed record
    // of changes[2], "no timestamp".
    SCOPED_TRACE(i < 2 * std::size(changes) ? changes[i / 2].name : "one after another");
    // Append adds to the end of got, so only the part after this offset belongs to the current
    // record. The line break is not part of it.
    const size_t from = got.size();
    lines.Append(got, records[i]);
    EXPECT_EQ(got.substr(from), ArchiveJson(records[i]));
  }
}

TEST(ArchiveJson, EncoderWritesOneLinePerRecord) {
  std::string out;
  codec::StringSink sink(&out);
  auto c = NewCompressor("uncompressed", &sink);
  auto e = NewEncoder(c->get(), "json", "", false, 0);
  std::vector<model::ArchiveLogPayload> records(2);
  records[0].Raw = "one";
  records[1].Raw = "two";
  ASSERT_TRUE((*e)->Write(records));
  ASSERT_TRUE((*e)->WriteValue(Value(ValueMap{{"k", Value("v")}})));
  // The encoder adds the line breaks, after single values too. The text is complete without
  // closing the uncompressed stream.
  EXPECT_EQ(out, "{\"raw\":\"one\"}\n{\"raw\":\"two\"}\n{\"k\":\"v\"}\n");
}

TEST(ArchiveMetadata, SummaryPerSourceWithSummedLength) {
  MetadataMap m;
  EXPECT_EQ(MetadataJson(m), "{}");
  model::ArchiveLogPayload a = testing::FullRecord(0, 0);
  // Keeps the full source name of a, which is the key of the summary, while the line and level
  // differ.
  model::ArchiveLogPayload b = a;
  b.Raw = "another line";
  b.Level = "error";
  // The lengths passed in are summed, 10 + 20 + 30 = 60. The record's own Length of 100 does not
  // count.
  ProcessArchiveMetadata(a, 10, m);
  ProcessArchiveMetadata(b, 20, m);
  ProcessArchiveMetadata(b, 30, m);
  // Index 1 gives the source name ending in app-1, and so a second entry.
  model::ArchiveLogPayload other = testing::FullRecord(1, 0);
  ProcessArchiveMetadata(other, 5, m);
  ASSERT_EQ(m.size(), 2u);
  const auto& s = m.at(a.FullSourceName);
  EXPECT_EQ(s.Length, 60);
  EXPECT_EQ(s.Level, "info") << "the first record's fields";
  // The line is dropped from the summary, and the source name serves only as the key.
  EXPECT_TRUE(s.Raw.empty());
  EXPECT_TRUE(s.FullSourceName.empty());
  EXPECT_THAT(MetadataJson(m), HasSubstr(R"("prod|log|host-1|File|app-0":{"timestamp":)"));
  EXPECT_THAT(MetadataJson(m), HasSubstr(R"("length":60)"));
}

}  // namespace
}  // namespace fq::archive
