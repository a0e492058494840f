// The Avro container writer: its header and blocks, read back by avsc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/avro/container.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::codec::avro {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kSchema = R"({"type":"record","name":"R","namespace":"com.fernquill",
  "fields":[{"name":"ts","type":"long"},{"name":"n","type":"int"},{"name":"s","type":"string"},
            {"name":"m","type":{"type":"map","values":"string"}}]})";

int64_t ReadLong(std::string_view data, size_t& at) {
  uint64_t z = 0;
  int shift = 0;
  while (at < data.size()) {
    const auto b = static_cast<unsigned char>(data[at++]);
    z |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

// The record counts of the blocks after the header.
std::vector<int64_t> BlockCounts(std::string_view file) {
  size_t at = 4;
  for (int64_t n = ReadLong(file, at); n != 0; n = ReadLong(file, at)) {
    for (int64_t i = 0; i < n * 2; ++i) at += ReadLong(file, at);  // key and value
  }
  at += 16;
  std::vector<int64_t> counts;
  while (at < file.size()) {
    counts.push_back(ReadLong(file, at));
    at += ReadLong(file, at) + 16;
  }
  return counts;
}

TEST(AvroContainer, BlocksOfAHundredReadByAvsc) {
  auto schema = Schema::Parse(kSchema);
  ASSERT_TRUE(schema) << schema.error().message();
  std::string out;
  StringSink sink(&out);
  auto w = ContainerWriter::Open(&sink, *schema);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(out.substr(0, 4), std::string("Obj\x01", 4));
  EXPECT_THAT(out, HasSubstr("avro.codec"));
  for (int i = 0; i < 250; ++i) {
    Datum r = (*w)->NewRecord();
    ASSERT_TRUE(r.Field(0)->SetLong(1700000000000 + i));
    ASSERT_TRUE(r.Field(1)->SetInt(i));
    ASSERT_TRUE(r.Field(2)->SetString(i == 7 ? std::string("nul\0inside", 10) : Sprintf("s%d", i)));
    if (i % 2 == 0) {
      ASSERT_TRUE(r.Field(3)->AddEntry("k")->SetString(Sprintf("v%d", i)));
    }
    ASSERT_TRUE((*w)->Append());
  }
  ASSERT_TRUE((*w)->Flush());
  ASSERT_TRUE((*w)->Flush()) << "a second flush writes no empty block";
  EXPECT_EQ(BlockCounts(out), (std::vector<int64_t>{100, 100, 50}));
  EXPECT_EQ((*w)->records(), 250);
  EXPECT_FALSE((*w)->NewRecord().Field(9)) << "no such field";

  const std::string node = test::FindNodePeer("avsc");
  FQ_REQUIRE_PEER(node, "node with avsc (tests/peers)");
  test::TempDir dir("avro");
  test::WriteFile(dir.Path("r.avro"), out);
  auto r = test::RunNodeScript(R"JS(
const avro = require('avsc');
const rows = [];
avro.createFileDecoder(process.argv[2])
  .on('data', (r) => rows.push(r))
  .on('end', () => {
    console.log(rows.length, rows[0].ts, rows[249].n, JSON.stringify(rows[7].s),
                JSON.stringify(rows[8].m), JSON.stringify(rows[9].m));
  });
)JS",
                               dir.Path("r.avro"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "250 1700000000000 249 \"nul\\u0000inside\" {\"k\":\"v8\"} {}\n");
}

TEST(AvroContainer, RefusesABadSchema) {
  auto schema = Schema::Parse(R"({"type":"record","name":"R","fields":[{"name":"x"}]})");
  ASSERT_FALSE(schema);
  EXPECT_THAT(schema.error().message(), HasSubstr("avro: invalid schema"));
}

}  // namespace
}  // namespace fq::codec::avro
