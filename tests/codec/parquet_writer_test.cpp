// The Parquet writer read back by independent readers: DuckDB (through @duckdb/node-api) and
// hyparquet. Every leaf type, required groups and string maps, every codec, zero rows and
// several row groups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/parquet/writer.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::codec::parquet {
namespace {

using ::testing::HasSubstr;

// Nine columns but eleven leaves, as the group and the map have two each; the error messages
// checked below count leaves. WriteRow, DuckLine and both scripts follow this order, so they have
// to change together with it.
Schema TestSchema() {
  Schema s;
  s.Int64("ts", ConvertedType::kTimestampMillis)
      .Int32("n32")
      .Bool("flag")
      .Float("f32")
      .Double("f64")
      .Text("text")
      .Binary("bin")
      .Group("grp", Schema().Binary("a").Int64("b"))
      .StringMap("attrs");
  return s;
}

// Row i of the test file, written through the typed API.
void WriteRow(FileWriter& w, int i) {
  // Values go by position, one call for each leaf and a BeginMap and EndMap pair for the map.
  // EndRow is left to the caller, which lets the tests spoil a row after it is filled.
  w.Int64(1700000000000 + i);
  w.Int32(-i);
  w.Bool(i % 3 == 0);
  w.Float(static_cast<float>(i) + 0.5f);
  w.Double(i * 0.25);
  w.Bytes(i == 1 ? std::string("bad \xff byte") : Sprintf("text-%d", i));
  w.Bytes(Sprintf("bin-%d", i));
  w.Bytes(Sprintf("a-%d", i));
  w.Int64(i * 1000);
  w.BeginMap();
  // 0 to 11 entries: empty maps, short runs and long runs of levels.
  for (int k = 0; k < i % 12; ++k) w.MapEntry(Sprintf("k%02d", k), Sprintf("v%d", i + k));
  w.EndMap();
}

// The line DuckDB prints for row i (see the query below).
std::string DuckLine(int i) {
  // Rebuilds the map as "k00=v5,k01=v6", with no comma at the ends; an empty map gives an empty
  // string, which the DuckDB script gets through coalesce.
  std::string map;
  // Keys are padded to two digits because the hyparquet script sorts them: k02 stays before k10,
  // while k2 would come after it.
  for (int k = 0; k < i % 12; ++k) {
    if (!map.empty()) map += ",";
    map += Sprintf("k%02d=v%d", k, i + k);
  }
  // DuckDB writes whole doubles with ".0".
  const double f64 = i * 0.25;
  // A quarter of `i` is whole when i is a multiple of 4: row 8 gives "2.0" and row 5 gives "1.25".
  // The float column needs no such care, as it ends in .5 in each row.
  const std::string f64_text = i % 4 == 0 ? Sprintf("%d.0", i / 4) : Sprintf("%v", f64);
  return Sprintf("%d|%d|%v|%v|%s|%s|bin-%d|a-%d|%d|%s", 1700000000000 + i, -i, i % 3 == 0,
                 static_cast<double>(i) + 0.5, f64_text,
                 i == 1 ? std::string("bad \xef\xbf\xbd byte") : Sprintf("text-%d", i), i, i,
                 i * 1000, map);
}

// Writes `rows` rows to memory, saves them in `dir` and returns the path. The name is the same as
// that of the support helper, so the `test::` in front of the call below is what keeps it from
// meaning this function.
std::string WriteFile(const test::TempDir& dir, Codec codec, int rows, int64_t row_group) {
  std::string bytes;
  StringSink sink(&bytes);
  auto w = FileWriter::Open(&sink, TestSchema(), {.codec = codec, .row_group_size = row_group});
  EXPECT_TRUE(w) << w.error().message();
  EXPECT_EQ(bytes, "PAR1") << "the magic is written at once";
  for (int i = 0; i < rows; ++i) {
    WriteRow(**w, i);
    auto r = (*w)->EndRow();
    EXPECT_TRUE(r) << r.error().message();
  }
  // Close adds the footer, so the bytes may go to disk only after it.
  auto closed = (*w)->Close();
  EXPECT_TRUE(closed) << closed.error().message();
  // Codec, row count and group size are all in the name, so files written to one directory with
  // different settings do not replace each other.
  const std::string path = dir.Path(Sprintf("t-%d-%d-%d.parquet", static_cast<int>(codec), rows,
                                            row_group));
  test::WriteFile(path, bytes);
  return path;
}

// Prints one line for each row in the form DuckLine builds, then the number of row groups. The
// query has no ORDER BY, so the comparison relies on DuckDB returning rows in the file's order.
// Binary columns go through decode, which is why the test keeps their contents valid as text.
constexpr std::string_view kDuckScript = R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const file = process.argv[2];
  const rows = await con.runAndReadAll(`
    SELECT epoch_ms(ts)::VARCHAR || '|' || n32 || '|' || flag || '|' || f32 || '|' || f64 || '|' ||
           text || '|' || decode(bin) || '|' || decode(grp.a) || '|' || grp.b || '|' ||
           coalesce(array_to_string(list_transform(map_entries(attrs), e -> e.key || '=' || e.value), ','), '')
    FROM read_parquet('${file}')`);
  for (const r of rows.getRows()) console.log(r[0]);
  const groups = await con.runAndReadAll(
      `SELECT count(DISTINCT row_group_id) FROM parquet_metadata('${file}')`);
  console.log('groups=' + groups.getRows()[0][0]);
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// Prints the same lines as the DuckDB script but no count of row groups. Zstandard pages are
// unpacked by running the `zstd` program, which has to be installed where the test runs. Binary
// values may arrive as bytes or as strings, and `text` takes both.
constexpr std::string_view kHyparquetScript = R"JS(
const zlib = require('zlib');
const { execFileSync } = require('child_process');
(async () => {
  const { asyncBufferFromFile, parquetReadObjects } = await import('hyparquet');
  const file = await asyncBufferFromFile(process.argv[2]);
  const compressors = {
    GZIP: (input) => new Uint8Array(zlib.gunzipSync(input)),
    ZSTD: (input) => new Uint8Array(execFileSync('zstd', ['-dc'], { input })),
  };
  const rows = await parquetReadObjects({ file, compressors });
  const dec = new TextDecoder();
  for (const r of rows) {
    const attrs = r.attrs instanceof Map ? Object.fromEntries(r.attrs) : r.attrs;
    const map = Object.keys(attrs).sort().map((k) => k + '=' + attrs[k]).join(',');
    const text = (v) => (typeof v === 'string' ? v : dec.decode(v));
    console.log([Number(r.ts instanceof Date ? r.ts.getTime() : r.ts), r.n32, r.flag, r.f32,
                 r.f64, text(r.text), text(r.bin), text(r.grp.a), Number(r.grp.b), map].join('|'));
  }
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// A newline at the end adds no empty line, and a last line without one is kept: "a\nb\n" and
// "a\nb" both give a and b. Empty lines in the middle stay.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

void ExpectLines(const std::string& out, const std::vector<std::string>& want) {
  const auto got = Lines(out);
  // The sizes are asserted first because the loop indexes `want` by the lines received.
  ASSERT_EQ(got.size(), want.size()) << out;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i;
}

TEST(ParquetWriter, DuckdbAndHyparquetReadEveryTypeUnderEveryCodec) {
  const std::string duck = test::FindNodePeer("@duckdb/node-api");
  FQ_REQUIRE_PEER(duck, "node with @duckdb/node-api (tests/peers)");
  const std::string hyp = test::FindNodePeer("hyparquet");
  FQ_REQUIRE_PEER(hyp, "node with hyparquet (tests/peers)");
  test::TempDir dir("parquet");
  // Forty rows take the map through each size from 0 to 11 entries at least three times.
  constexpr int kRows = 40;
  for (Codec codec : {Codec::kUncompressed, Codec::kSnappy, Codec::kGzip, Codec::kZstd}) {
    SCOPED_TRACE(static_cast<int>(codec));
    // With a row group size of 0 all forty rows land in one group, as the "groups=1" line checks.
    const std::string path = WriteFile(dir, codec, kRows, 0);
    auto r = test::RunNodeScript(kDuckScript, path);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> want;
    for (int i = 0; i < kRows; ++i) want.push_back(DuckLine(i));
    want.push_back("groups=1");
    ExpectLines(r.output, want);

    auto h = test::RunNodeScript(kHyparquetScript, path);
    ASSERT_EQ(h.exit_code, 0) << h.output;
    // The hyparquet script prints no line for the row groups, so the last expected line goes.
    want.pop_back();
    // hyparquet prints whole doubles without the ".0".
    for (int i = 0; i < kRows; i += 4) {
      auto& line = want[i];
      // Cuts ".0" out of the double and keeps the bar: in row 8 "2.0|" becomes "2|". The first
      // match is the right one, since the columns before it are whole numbers, a boolean and a
      // float ending in .5.
      line = line.substr(0, line.find(".0|")) + line.substr(line.find(".0|") + 2);
    }
    ExpectLines(h.output, want);
  }
}

TEST(ParquetWriter, ZeroRowsAndSeveralRowGroups) {
  const std::string duck = test::FindNodePeer("@duckdb/node-api");
  FQ_REQUIRE_PEER(duck, "node with @duckdb/node-api (tests/peers)");
  test::TempDir dir("parquet");
  auto empty = test::RunNodeScript(kDuckScript, WriteFile(dir, Codec::kSnappy, 0, 0));
  ASSERT_EQ(empty.exit_code, 0) << empty.output;
  // With no rows the script prints only its count, and the file has no row group at all rather
  // than an empty one.
  EXPECT_EQ(Lines(empty.output), std::vector<std::string>{"groups=0"});

  // About 120 bytes a row: 1 KiB row groups hold some nine rows each.
  auto many = test::RunNodeScript(kDuckScript, WriteFile(dir, Codec::kZstd, 100, 1024));
  ASSERT_EQ(many.exit_code, 0) << many.output;
  auto lines = Lines(many.output);
  // A hundred rows and the line with the count.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[99], DuckLine(99));
  // The number of groups depends on encoded sizes, so anything from 9 to 19 is accepted.
  EXPECT_THAT(lines[100], ::testing::MatchesRegex("groups=(9|1[0-9])"));
}

TEST(ParquetWriter, RefusedRowsLeaveNothingBehind) {
  std::string bytes;
  StringSink sink(&bytes);
  auto w = FileWriter::Open(&sink, TestSchema(), {.codec = Codec::kUncompressed});
  ASSERT_TRUE(w);
  // Each `row` function fills a row wrongly and stops short of EndRow, which the loop calls.
  struct Case {
    std::string name;
    std::function<void(FileWriter&)> row;
    std::string error;
  } cases[] = {
      {"too few", [](FileWriter& f) { f.Int64(1); }, "the row has 1 values for 11 leaves"},
      {"wrong type", [](FileWriter& f) { f.Bytes("x"); }, "column \"ts\" is INT64, not BYTE_ARRAY"},
      {"value for a map",
       [](FileWriter& f) {
         // A complete row first, so that the extra value is the twelfth and finds no leaf left.
         WriteRow(f, 5);
         f.Bytes("extra");
       },
       "more values than the schema's 11 leaves"},
      {"map not ended",
       [](FileWriter& f) {
         WriteRow(f, 0);
         f.BeginMap();
       },
       "the next column is not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls that add values report nothing themselves. The writer holds on to the error until
    // EndRow, which returns it and drops the row, so the next case starts afresh on the same
    // writer.
    c.row(**w);
    auto r = (*w)->EndRow();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // Only accepted rows count.
  EXPECT_EQ((*w)->rows(), 0);
  // A good row on the same writer after four refusals: leftover values or a leftover error would
  // spoil it or the file.
  WriteRow(**w, 3);
  ASSERT_TRUE((*w)->EndRow());
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ((*w)->rows(), 1);
  EXPECT_FALSE((*w)->Close()) << "a closed writer is spent";
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");

  const std::string duck = test::FindNodePeer("@duckdb/node-api");
  FQ_REQUIRE_PEER(duck, "node with @duckdb/node-api (tests/peers)");
  test::TempDir dir("parquet");
  test::WriteFile(dir.Path("refused.parquet"), bytes);
  auto r = test::RunNodeScript(kDuckScript, dir.Path("refused.parquet"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // DuckDB decodes each column here, so a value left behind by a refused row would shift or break
  // the single line expected.
  EXPECT_EQ(Lines(r.output), (std::vector<std::string>{DuckLine(3), "groups=1"}));
}

// Consecutive byte-array values given in one call, and refused rows between the rows, leave the
// file that the rows given one value at a time leave, byte for byte. The small pages make the
// refused rows fill pages that must be taken back.
TEST(ParquetWriter, ValuesGivenTogetherAndRefusedRowsLeaveTheSameFile) {
  // With pages of 64 bytes, one such value is larger than a page.
  const std::string long_text(200, 'x');
  // Writes the same forty accepted rows whatever the flags say. `together` passes the three
  // neighbouring byte-array values in one call, and `refusals` puts refused rows between the
  // accepted ones. ASSERT inside returns from the lambda only.
  auto write = [&](bool together, bool refusals, std::string& bytes) {
    StringSink sink(&bytes);
    auto w = FileWriter::Open(&sink, TestSchema(), {.codec = Codec::kUncompressed, .page_size = 64});
    EXPECT_TRUE(w);
    FileWriter& f = **w;
    for (int i = 0; i < 40; ++i) {
      if (refusals && i % 5 == 0) {
        // Long values, then one more than the three byte-array leaves take.
        f.Int64(1);
        f.Int32(2);
        f.Bool(true);
        f.Float(3);
        f.Double(4);
        // The byte-array leaves in a row are text, bin and grp.a; the fourth value meets grp.b, an
        // INT64. By then three long values have been taken and must be undone.
        const std::string_view four[] = {long_text, long_text, long_text, "x"};
        f.Bytes(four);
        auto r = f.EndRow();
        ASSERT_FALSE(r) << "row " << i;
        EXPECT_THAT(r.error().message(), HasSubstr("column \"grp.b\" is INT64, not BYTE_ARRAY"));
      }
      // Here the accepted row comes first and the refused one after it, so the `continue` below
      // keeps row i from being written twice. Row 10 meets both conditions and stands between two
      // refused rows.
      if (refusals && i % 7 == 3) {
        // A map whose entries fill its pages, left open.
        WriteRow(f, i);
        EXPECT_TRUE(f.EndRow());
        f.Int64(1);
        f.Int32(2);
        f.Bool(false);
        f.Float(3);
        f.Double(4);
        f.Bytes("t");
        f.Bytes("b");
        f.Bytes("a");
        f.Int64(5);
        f.BeginMap();
        // Twenty entries of 400 bytes each, with no EndMap: the map's pages fill many times over
        // before EndRow refuses the row.
        for (int k = 0; k < 20; ++k) f.MapEntry(long_text, long_text);
        auto r = f.EndRow();
        ASSERT_FALSE(r) << "row " << i;
        EXPECT_THAT(r.error().message(), HasSubstr("the row ends inside a map"));
        continue;
      }
      if (!together) {
        WriteRow(f, i);
      } else {
        f.Int64(1700000000000 + i);
        f.Int32(-i);
        f.Bool(i % 3 == 0);
        f.Float(static_cast<float>(i) + 0.5f);
        f.Double(i * 0.25);
        // The strings need names because `three` only views them; temporaries would be gone before
        // the call to Bytes.
        const std::string text = i == 1 ? std::string("bad \xff byte") : Sprintf("text-%d", i);
        const std::string bin = Sprintf("bin-%d", i), a = Sprintf("a-%d", i);
        const std::string_view three[] = {text, bin, a};
        f.Bytes(three);
        f.Int64(i * 1000);
        f.BeginMap();
        for (int k = 0; k < i % 12; ++k) f.MapEntry(Sprintf("k%02d", k), Sprintf("v%d", i + k));
        f.EndMap();
      }
      auto r = f.EndRow();
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE(f.Close());
  };
  // The reference file: one value at a time and no refusals. The first turn of the loops below
  // repeats it, which also shows that writing the same rows twice gives the same bytes.
  std::string plain;
  write(false, false, plain);
  for (bool together : {false, true}) {
    for (bool refusals : {false, true}) {
      SCOPED_TRACE(Sprintf("together %v, refusals %v", together, refusals));
      std::string bytes;
      write(together, refusals, bytes);
      EXPECT_EQ(bytes, plain);
    }
  }
}

TEST(ParquetWriter, RefusesCodecsItDoesNotWrite) {
  std::string bytes;
  StringSink sink(&bytes);
  auto w = FileWriter::Open(&sink, TestSchema(), {.codec = Codec::kLz4});
  // The refusal comes from Open, before any row is taken, although the codec has a name in the
  // enum.
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("unsupported codec"));
}

// Each column chunk's statistics as DuckDB and hyparquet read them from the footer: the least and
// the greatest value in the column's order (NaN left out, byte arrays as unsigned bytes), the null
// count (a map's empty entries), and none for a field marked NoStats.
TEST(ParquetWriter, ColumnStatisticsReadBackByBothPeers) {
  FQ_REQUIRE_PEER(test::FindNodePeer("@duckdb/node-api"),
                  "node with @duckdb/node-api (tests/peers)");
  FQ_REQUIRE_PEER(test::FindNodePeer("hyparquet"), "node with hyparquet (tests/peers)");
  test::TempDir dir("parquet-stats");
  Schema schema;
  // NoStats applies to the column added just before it, so it covers `long` and both leaves of
  // `quiet`, but not `attrs`. The schema has twelve leaves, the count the checks below rely on.
  schema.Int64("ts", ConvertedType::kTimestampMillis)
      .Int32("n32")
      .Bool("flag")
      .Float("f32")
      .Double("f64")
      .Text("text")
      .Binary("bin")
      .Text("long")
      .NoStats()
      .StringMap("attrs")
      .StringMap("quiet")
      .NoStats();
  std::string bytes;
  StringSink sink(&bytes);
  // Small pages and row groups: the statistics span pages and restart at each row group.
  auto w = FileWriter::Open(&sink, schema, {.page_size = 64, .row_group_size = 2000});
  ASSERT_TRUE(w) << w.error().message();
  const int rows = 40;
  for (int i = 0; i < rows; ++i) {
    FileWriter& f = **w;
    f.Int64(1700000000000 + i);
    f.Int32(i - 20);
    f.Bool(i % 2 == 0);
    // Row 5 would be 3.5. A NaN taken into the range would spoil it, as comparisons with NaN are
    // false.
    f.Float(i == 5 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i) - 1.5f);
    // Negative zero in row 0 is the least value and keeps its sign in the statistics: DuckDB
    // prints it as -0.0.
    f.Double(i == 0 ? -0.0 : i * 0.25);
    f.Bytes(Sprintf("text-%02d", i));
    // 0xff is the greatest first byte when bytes are unsigned, so row 7 is the maximum; compared
    // as signed chars it would be the minimum.
    f.Bytes(i == 7 ? std::string("\xff high") : Sprintf("bin-%02d", i));
    f.Bytes(std::string(100, 'x'));
    f.BeginMap();
    if (i % 3 != 0) f.MapEntry(Sprintf("k%02d", i), "v");
    f.EndMap();
    f.BeginMap();
    f.MapEntry("q", "v");
    f.EndMap();
    ASSERT_TRUE(f.EndRow());
  }
  ASSERT_TRUE((*w)->Close());
  const std::string path = dir.Path("stats.parquet");
  test::WriteFile(path, bytes);

  // Row group 0's statistics of every column, then each row group's rows and the range of n32,
  // which starts again with each row group.
  auto d = test::RunNodeScript(R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const file = process.argv[2];
  const rows = await con.runAndReadAll(`
    SELECT path_in_schema || '=' || coalesce(stats_min_value, '-') || '..' ||
           coalesce(stats_max_value, '-') || '/' || coalesce(stats_null_count::VARCHAR, '-')
    FROM parquet_metadata('${file}') WHERE row_group_id = 0 ORDER BY column_id`);
  for (const r of rows.getRows()) console.log(r[0]);
  const groups = await con.runAndReadAll(`
    SELECT row_group_num_rows || ':' || stats_min_value || '..' || stats_max_value
    FROM parquet_metadata('${file}') WHERE path_in_schema = 'n32' ORDER BY row_group_id`);
  for (const r of groups.getRows()) console.log(r[0]);
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               path);
  ASSERT_EQ(d.exit_code, 0) << d.output;
  auto h = test::RunNodeScript(R"JS(
(async () => {
  const { asyncBufferFromFile, parquetMetadataAsync } = await import('hyparquet');
  const m = await parquetMetadataAsync(await asyncBufferFromFile(process.argv[2]));
  const t = (v) => (v instanceof Date ? String(v.getTime()) : String(v));
  for (const c of m.row_groups[0].columns) {
    const s = c.meta_data.statistics;
    console.log(c.meta_data.path_in_schema.join('.') + '=' +
                (s ? `${t(s.min_value)}..${t(s.max_value)}/${s.null_count}` : '-'));
  }
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               path);
  ASSERT_EQ(h.exit_code, 0) << h.output;

  // The row groups as DuckDB reports them, and what row group 0 then holds.
  const auto duck = Lines(d.output);
  // The first twelve lines are the columns of row group 0 and the rest are one for each row group.
  ASSERT_GT(duck.size(), 12u) << d.output;
  std::vector<int> group_rows;
  int at = 0;
  for (size_t k = 12; k < duck.size(); ++k) {
    // stoi stops at the colon, so it yields the row count. If the first group had 9 rows its line
    // would be "9:-20..-12", and a second group of 9 would read "9:-11..-3": ranges that carried
    // over between groups would still begin at -20.
    const int n = std::stoi(duck[k]);
    EXPECT_EQ(duck[k], Sprintf("%d:%d..%d", n, at - 20, at + n - 1 - 20)) << "row group " << k - 12;
    group_rows.push_back(n);
    at += n;
  }
  EXPECT_EQ(at, rows);
  ASSERT_GE(group_rows.size(), 2u) << "several row groups";
  const int n = group_rows[0];
  // This puts the NaN of row 5 inside the group too, and keeps it from being the group's last row,
  // whose value is the expected float maximum.
  ASSERT_GT(n, 7) << "row group 0 holds the row with the high byte";
  // With 10 rows in the group, rows 0, 3, 6 and 9 are empty and the last key is from row 8, giving
  // "k01..k08/4". The value leaf has the same null count as the key leaf.
  int last_key = 0, empty = 0;  // rows i % 3 == 0 have an empty map
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      ++empty;
    } else {
      last_key = i;
    }
  }
  const std::string keys = Sprintf("k01..k%02d/%d", last_key, empty);
  const std::vector<std::string> want_duck = {
      Sprintf("ts=2023-11-14 22:13:20..2023-11-14 22:13:20.%03d/0", n - 1),
      Sprintf("n32=-20..%d/0", n - 1 - 20),
      "flag=false..true/0",
      Sprintf("f32=-1.5..%v/0", n - 1 - 1.5),
      Sprintf("f64=-0.0..%v/0", (n - 1) * 0.25),
      Sprintf("text=text-00..text-%02d/0", n - 1),
      "bin=bin-00..\\xFF high/0",
      "long=-..-/-",
      "attrs, key_value, key=" + keys,
      "attrs, key_value, value=v..v/" + std::to_string(empty),
      "quiet, key_value, key=-..-/-",
      "quiet, key_value, value=-..-/-",
  };
  EXPECT_EQ(std::vector<std::string>(duck.begin(), duck.begin() + 12), want_duck);
  // The same facts in hyparquet's form: times as milliseconds, paths joined with dots by the
  // script, and a lone dash where a column has no statistics.
  const std::vector<std::string> want_hyparquet = {
      Sprintf("ts=1700000000000..%d/0", 1700000000000 + n - 1),
      Sprintf("n32=-20..%d/0", n - 1 - 20),
      "flag=false..true/0",
      Sprintf("f32=-1.5..%v/0", n - 1 - 1.5),
      Sprintf("f64=0..%v/0", (n - 1) * 0.25),  // String(-0) is "0"
      Sprintf("text=text-00..text-%02d/0", n - 1),
      "bin=bin-00..\xef\xbf\xbd high/0",  // hyparquet decodes the bytes as text
      "long=-",
      "attrs.key_value.key=" + keys,
      "attrs.key_value.value=v..v/" + std::to_string(empty),
      "quiet.key_value.key=-",
      "quiet.key_value.value=-",
  };
  EXPECT_EQ(Lines(h.output), want_hyparquet);
}

}  // namespace
}  // namespace fq::codec::parquet
