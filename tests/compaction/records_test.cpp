// The data type registry, group decoding, the checkpoint's file items, the compression-ratio
// table and the Avro data file (read back by avsc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "compaction/fixtures.h"
#include "fq/compaction/registry.h"
#include "fq/compaction/server/avro_writer.h"
#include "fq/compaction/server/ratios.h"
#include "fq/compaction/server/records.h"
#include "fq/codec/json.h"
#include "support/capture_logger.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::compaction {
namespace {

using ::testing::HasSubstr;
using testing::BlockCounts;
using testing::Payloads;

// The keys are the record types' exact names; a shortened form such as "archive" must not be
// found.
TEST(TypeRegistry, HoldsTheTwoRecordTypesByTheirOwnNames) {
  test::CaptureLogger log;
  const TypeRegistry registry = InitTypeRegistry(log);
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.at("ArchiveLogPayload").kind, DataKind::kArchiveLogPayload);
  EXPECT_EQ(registry.at("DataPoint").kind, DataKind::kDataPoint);
  EXPECT_FALSE(registry.contains("archive"));
  EXPECT_NE(registry.at("DataPoint").Schema, nullptr);
}

// An empty array and null both decode to no records without an error, while a lone object, a
// number inside the array or a bare string is refused.
TEST(DecodeRecords, ReadsArraysOfEitherTypeAndRefusesOtherShapes) {
  struct Case {
    DataKind kind;
    std::string_view json;
    size_t records;
    std::string_view error;
  };
  const Case cases[] = {
      {DataKind::kArchiveLogPayload, "[]", 0, ""},
      {DataKind::kArchiveLogPayload, "null", 0, ""},
      {DataKind::kArchiveLogPayload, R"([{"raw":"a","timestamp":1},{"raw":"b"}])", 2, ""},
      {DataKind::kArchiveLogPayload, R"({"raw":"a"})", 0, "cannot unmarshal"},
      {DataKind::kArchiveLogPayload, R"([1])", 0, "cannot unmarshal"},
      {DataKind::kArchiveLogPayload, R"([{"raw":)", 0, ""},
      {DataKind::kDataPoint, R"([{"Name":"cpu","Val":1.5,"Attributes":{"a":"b"}}])", 1, ""},
      {DataKind::kDataPoint, "[]", 0, ""},
      {DataKind::kDataPoint, R"("x")", 0, "cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DecodeRecords(c.kind, c.json);
    // An empty error text normally marks a case that must succeed. The truncated array is the
    // exception: it must fail, but its message is left open, since HasSubstr("") matches whatever
    // text comes back.
    if (c.records > 0 || (c.error.empty() && c.json != R"([{"raw":)")) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.records);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
  // The table compares only counts for data points, so this reads a value back through the
  // variant.
  auto points = DecodeRecords(DataKind::kDataPoint, R"([{"Name":"cpu","Val":1.5}])");
  ASSERT_TRUE(points);
  EXPECT_EQ(std::get<model::DataPoint>((*points)[0]).Val, 1.5);
}

// Ties WriteRecordJson to DecodeRecords: field names that differ between the two would lose Raw or
// Timestamp here. The last of the three records is checked, which also shows that order is kept.
TEST(DecodeRecords, ReadsWhatTheClientWrites) {
  std::string json;
  {
    // The inner block ends the writer's life before json is read.
    codec::JsonWriter w(json);
    w.BeginArray();
    for (const Record& r : Payloads(0, 3)) WriteRecordJson(w, r);
    w.EndArray();
  }
  auto back = DecodeRecords(DataKind::kArchiveLogPayload, json);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(std::get<model::ArchiveLogPayload>((*back)[2]).Raw, "line 2");
  EXPECT_EQ(std::get<model::ArchiveLogPayload>((*back)[2]).Timestamp, 1700000000002);
}

// The JSON form must carry the full key, because it is read back, while String() must hide it.
TEST(FileItems, RoundTripTheCheckpointFormAndMaskTheKeyInLogLines) {
  const std::string key = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
  server::FileItem f;
  f.APIKey = key;
  f.FilePath = "/data/compactor/a.avro";
  // Nanosecond precision matters: 1700000000 seconds is 22:13:20 on 2023-11-14, and the remaining
  // 123456789 must appear as all nine fraction digits and survive the way back.
  f.CreationTime = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  f.DestKey = DestinationKey("org", key, "fq-archive");
  f.DestPath = "a/b";
  f.RawDataLen = 600000;
  f.LastCheckpointLen = 512001;
  f.LastCheckpointSize = 4096;
  const std::string json = server::EncodeFileItems({f});
  // Compares the whole text, so field names, their order and the number format are all fixed. A
  // changed name would leave the matching field unset when an existing checkpoint is decoded.
  EXPECT_EQ(json,
            "[{\"APIKey\":\"" + key +
                "\",\"FilePath\":\"/data/compactor/a.avro\",\"CreationTime\":\"2023-11-14T22:13:"
                "20.123456789Z\",\"DestKey\":\"org-" +
                key +
                "-fq-archive\",\"DestPath\":\"a/b\",\"RawDataLen\":600000,\"LastCheckpointLen\":"
                "512001,\"LastCheckpointSize\":4096}]");
  auto back = server::DecodeFileItems(json);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].CreationTime, f.CreationTime);
  EXPECT_EQ((*back)[0].LastCheckpointSize, 4096);
  // The key is set in APIKey and again inside DestKey, so this search covers both places. The
  // masked form keeps the first group and replaces the other digits with x.
  EXPECT_EQ(f.String().find(key), std::string::npos) << f.String();
  EXPECT_THAT(f.String(), HasSubstr("3fa9e1c0-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));

  // Unknown fields are ignored and absent ones keep their zero value; null means an empty list,
  // but an element that is not an object is an error.
  auto other = server::DecodeFileItems(R"([{"FilePath":"x","Extra":1}])");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[0].FilePath, "x");
  EXPECT_EQ((*other)[0].RawDataLen, 0);
  auto none = server::DecodeFileItems("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(server::DecodeFileItems("[1]"));
}

// A field is printed because it was set, not because it is non-zero: s3_force_path_style appears
// although it is false. The secret is set too, yet its name is left out along with its value.
TEST(Destination, TextFormLeavesOutTheSecretAndUnsetFields) {
  Destination d;
  d.name = "s3";
  d.data_type = "ArchiveLogPayload";
  d.aws_key_id = "AKID";
  d.aws_secret_key = "very-secret";
  d.s3_force_path_style = false;
  EXPECT_EQ(d.String(),
            "name:\"s3\" data_type:\"ArchiveLogPayload\" aws_key_id:\"AKID\" "
            "s3_force_path_style:false");
}

// An unseen key answers 20. A sample of 0 is handed back but not stored, so the default remains.
// The first real sample, 10, replaces the default instead of blending with it; the next, 20, moves
// the ratio by a tenth of the difference: 10 + 0.1 * (20 - 10) = 11. Keys do not affect each
// other.
TEST(CompressionRatios, FirstSampleStandsThenBlends) {
  server::CompressionRatios table;
  EXPECT_EQ(table.GetCompressionRatio("k"), 20);
  EXPECT_EQ(table.UpdateCompressionRatio("k", 0), 0);
  EXPECT_EQ(table.GetCompressionRatio("k"), 20);
  EXPECT_EQ(table.UpdateCompressionRatio("k", 10), 10);
  EXPECT_DOUBLE_EQ(table.UpdateCompressionRatio("k", 20), 11);
  EXPECT_EQ(table.GetCompressionRatio("other"), 20);
}

// Members are initialised in declaration order, so log must stay above registry, whose initialiser
// uses it.
class AvroFile : public ::testing::Test {
 protected:
  test::CaptureLogger log;
  TypeRegistry registry = InitTypeRegistry(log);
  test::TempDir dir{"compact-avro"};
};

TEST_F(AvroFile, WritesBlocksOfOneHundredReadByAvsc) {
  auto w = server::AvroWriter::New(dir.path().string(), registry.at("ArchiveLogPayload").Schema);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE((*w)->Path().ends_with(".avro"));
  struct stat st {};
  ASSERT_EQ(::stat((*w)->Path().c_str(), &st), 0);
  // The mask strips the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto records = Payloads(0, 250);
  // 250 records make two full blocks of 100 and a rest of 50. Checkpoint must write that rest: the
  // second Checkpoint and Close return the same size, so neither adds bytes.
  ASSERT_TRUE((*w)->Write(records));
  auto size = (*w)->Checkpoint();
  ASSERT_TRUE(size);
  auto again = (*w)->Checkpoint();  // nothing pending: no block, same size
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *size);
  auto closed = (*w)->Close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, *size);
  // A writer can be closed only once; the second call reports an error.
  EXPECT_FALSE((*w)->Close());
  const std::string bytes = test::ReadFile((*w)->Path());
  // The size the writer reports must equal the bytes on disk.
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), *size);
  EXPECT_EQ(BlockCounts(bytes), (std::vector<int64_t>{100, 100, 50}));

  // BlockCounts looks only at the framing. Decoding with an independent Avro implementation also
  // checks the schema in the header and the encoding of the fields.
  const std::string node = test::FindNodePeer("avsc");
  FQ_REQUIRE_PEER(node, "node with avsc (tests/peers)");
  auto r = test::RunNodeScript(R"JS(
const avro = require('avsc');
const rows = [];
avro.createFileDecoder(process.argv[2])
  .on('data', (r) => rows.push(r))
  .on('end', () => console.log(rows.length, rows[249].raw, rows[249].timestamp, rows[0].org_id));
)JS",
                               (*w)->Path());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Rows count from zero, so rows[249] is the last record, from the short third block, and rows[0]
  // comes from the first.
  EXPECT_EQ(r.output, "250 line 249 1700000000249 org-1\n");
}

// Covers what the log records do not: a floating-point value and a map.
TEST_F(AvroFile, DataPointsReadByAvsc) {
  auto w = server::AvroWriter::New(dir.path().string(), registry.at("DataPoint").Schema);
  ASSERT_TRUE(w);
  model::DataPoint p;
  p.Name = "cpu";
  p.Nanosec = 42;
  p.Val = 2.5;
  p.Attributes = {{"k", "v"}};
  const std::vector<Record> records{Record(p)};
  ASSERT_TRUE((*w)->Write(records));
  // No Checkpoint comes first here, so Close itself has to write the pending record.
  ASSERT_TRUE((*w)->Close());
  const std::string node = test::FindNodePeer("avsc");
  FQ_REQUIRE_PEER(node, "node with avsc (tests/peers)");
  auto r = test::RunNodeScript(R"JS(
const avro = require('avsc');
avro.createFileDecoder(process.argv[2]).on('data', (r) => console.log(JSON.stringify(r)));
)JS",
                               (*w)->Path());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Fields that were never set come back as empty strings, not as null or missing.
  EXPECT_EQ(r.output,
            "{\"Name\":\"cpu\",\"Nanosec\":42,\"Tag\":\"\",\"Host\":\"\",\"ConfigID\":\"\","
            "\"Source\":\"\",\"Val\":2.5,\"Attributes\":{\"k\":\"v\"}}\n");
}

}  // namespace
}  // namespace fq::compaction
