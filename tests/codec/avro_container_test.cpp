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

// Field order matters here: the tests address fields by index (0 is ts, 3 is m), and the hand
// encoding writes values in this order because Avro's binary records carry no names.
constexpr std::string_view kSchema = R"({"type":"record","name":"R","namespace":"com.fernquill",
  "fields":[{"name":"ts","type":"long"},{"name":"n","type":"int"},{"name":"s","type":"string"},
            {"name":"m","type":{"type":"map","values":"string"}}]})";

// Reads one Avro long: seven bits a byte, lowest first, with the high bit set while more follow.
// It leaves `at` just past the number. The bytes c8 01 give 72 + 128 = 200, which zig-zag turns
// into 100.
int64_t ReadLong(std::string_view data, size_t& at) {
  uint64_t z = 0;
  int shift = 0;
  while (at < data.size()) {
    const auto b = static_cast<unsigned char>(data[at++]);
    z |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  // Zig-zag keeps the sign in the lowest bit: z = 1 gives 0 ^ -1 = -1, and z = 2 gives 1.
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

// The record counts of the blocks after the header.
std::vector<int64_t> BlockCounts(std::string_view file) {
  // After the four magic bytes comes the metadata map, whose groups of entries end with a count of
  // 0.
  size_t at = 4;
  for (int64_t n = ReadLong(file, at); n != 0; n = ReadLong(file, at)) {
    // The right side of += is evaluated first, so each length is added to a position that is
    // already past the length's own bytes.
    for (int64_t i = 0; i < n * 2; ++i) at += ReadLong(file, at);  // key and value
  }
  // A 16-byte sync marker closes the header.
  at += 16;
  std::vector<int64_t> counts;
  while (at < file.size()) {
    counts.push_back(ReadLong(file, at));
    // The count is followed by the block's size in bytes, its data and another sync marker, so
    // this hop lands on the next block's count.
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
    // Row 7 holds a zero byte; the explicit length of 10 keeps the text after it.
    ASSERT_TRUE(r.Field(2)->SetString(i == 7 ? std::string("nul\0inside", 10) : Sprintf("s%d", i)));
    // Odd rows leave the map alone. Row 9 must therefore come back as {} although row 8 had an
    // entry.
    if (i % 2 == 0) {
      ASSERT_TRUE(r.Field(3)->AddEntry("k")->SetString(Sprintf("v%d", i)));
    }
    // Append takes no argument: it writes the record that NewRecord handed out, so that one must
    // be filled first.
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

TEST(AvroContainer, HandEncodedRecordsMatchFilledOnes) {
  auto schema = Schema::Parse(kSchema);
  ASSERT_TRUE(schema);
  std::string filled, encoded;
  StringSink filled_sink(&filled), encoded_sink(&encoded);
  auto a = ContainerWriter::Open(&filled_sink, *schema);
  auto b = ContainerWriter::Open(&encoded_sink, *schema);
  ASSERT_TRUE(a && b);
  // The rows sit at the edges: zeros and empties, the extremes of both integer types, and a
  // 300-byte string whose length needs two bytes.
  const struct {
    int64_t ts;
    int32_t n;
    std::string s;
    std::vector<std::pair<std::string, std::string>> m;
  } rows[] = {{0, 0, "", {}},
              {-1, INT32_MIN, "x", {{"k", "v"}}},
              {INT64_MAX, INT32_MAX, std::string(300, 'y'), {{"a", ""}, {"b", "2"}}}};
  for (const auto& r : rows) {
    Datum d = (*a)->NewRecord();
    ASSERT_TRUE(d.Field(0)->SetLong(r.ts));
    ASSERT_TRUE(d.Field(1)->SetInt(r.n));
    ASSERT_TRUE(d.Field(2)->SetString(r.s));
    for (const auto& [k, v] : r.m) ASSERT_TRUE(d.Field(3)->AddEntry(k)->SetString(v));
    ASSERT_TRUE((*a)->Append());
    std::string bin;
    binary::PutLong(bin, r.ts);
    binary::PutInt(bin, r.n);
    binary::PutString(bin, r.s);
    // A map ends with a zero count, so an empty one is that single 0. Writing its size as well
    // would leave a stray byte in the record.
    if (!r.m.empty()) {
      binary::PutLong(bin, static_cast<int64_t>(r.m.size()));
      for (const auto& [k, v] : r.m) {
        binary::PutString(bin, k);
        binary::PutString(bin, v);
      }
    }
    binary::PutLong(bin, 0);
    ASSERT_TRUE((*b)->AppendEncoded(bin));
  }
  ASSERT_TRUE((*a)->Flush());
  ASSERT_TRUE((*b)->Flush());
  // The same header and blocks; only the random sync markers differ.
  ASSERT_EQ(filled.size(), encoded.size());
  EXPECT_EQ(BlockCounts(filled), BlockCounts(encoded));
  // A flushed file ends with its last block's sync marker.
  const std::string sync_a = filled.substr(filled.size() - 16);
  const std::string sync_b = encoded.substr(encoded.size() - 16);
  // Overwrites every copy of the marker, in the header and after each block, with as many '#' so
  // that offsets stay the same.
  auto masked = [](std::string file, const std::string& sync) {
    for (size_t at = file.find(sync); at != std::string::npos; at = file.find(sync, at + 16)) {
      file.replace(at, 16, 16, '#');
    }
    return file;
  };
  EXPECT_EQ(masked(filled, sync_a), masked(encoded, sync_b));
}

TEST(AvroContainer, RefusesABadSchema) {
  // Field x has no type, so Parse itself must fail and no writer is involved.
  auto schema = Schema::Parse(R"({"type":"record","name":"R","fields":[{"name":"x"}]})");
  ASSERT_FALSE(schema);
  EXPECT_THAT(schema.error().message(), HasSubstr("avro: invalid schema"));
}

}  // namespace
}  // namespace fq::codec::avro
