// Archive Parquet files read back by DuckDB (@duckdb/node-api) and hyparquet: all 34 leaf
// columns under each codec, native compression off under an outer stream, zero rows, several
// row groups, a very long line, invalid UTF-8, and the column annotations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fixtures.h"
#include "fq/archive/payload.h"
#include "fq/archive/writer.h"
#include "fq/model/source_tags.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

using testing::FullRecord;
using testing::Inner;

// The tag leaves' names, comma-separated, for the scripts.
std::string TagKeys() {
  std::string out;
  // The order matters: the scripts print the tags in this order and Line lists its members by
  // hand, so the two must agree or every row differs.
  for (std::string_view k : model::SourceTagKeys()) {
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

// One row as both scripts print it: the 34 leaves in order, maps as sorted key=value lists.
std::string Line(const model::ArchiveLogPayload& p) {
  // Joins in the map's own order, which must be by key to match the scripts. Two entries give
  // "f0=fv0-1,f1=fv1-1", and an empty map gives an empty string.
  auto map = [](const auto& m, auto value) {
    std::string out;
    for (const auto& [k, v] : m) {
      if (!out.empty()) out += ",";
      out += k + "=" + value(v);
    }
    return out;
  };
  const auto& t = p.CustomSourceTags;
  std::string tags;
  for (const std::string* v :
       {&t.ECSCluster, &t.ECSContainerName, &t.ECSTaskFamily, &t.ECSTaskVersion, &t.K8sNamespace,
        &t.K8sControllerKind, &t.K8sControllerLogicalName, &t.K8sPodName, &t.K8sContainerName,
        &t.K8sContainerImage, &t.DockerContainerName, &t.DockerImageName, &t.FileGlobPath,
        &t.Target, &t.IntegrationName, &t.DataType}) {
    // Each of the 16 tags brings its own bar, which is why the format below has "%s%s" with no bar
    // between the tags and the first map.
    tags += *v + "|";
  }
  auto same = [](const std::string& v) { return v; };
  // The metadata column holds JSON text, so the expected value is spelled as the stored document.
  auto meta = [](const model::TagMetadata& m) { return "{\"type\":\"" + m.Type + "\"}"; };
  // Gives 31 fields for 34 leaves, because each of the three maps joins its key and value leaves
  // into one field.
  return Sprintf("%d|%s|%s|%s|%s|%s|%d|%s|%s|%s|%s%s|%s|%s|%s|%s", p.Timestamp, p.Tag, p.Host,
                 p.SourceType, p.Source, p.Raw, p.Length, p.Level, p.AgentBuildVersion,
                 p.LogicalSource, tags, map(p.OtherTags, same), map(p.TagsMetadata, meta),
                 map(p.LogFields, same), p.FullSourceName, p.OrgID);
}

// Takes the tag names as the first argument and the file paths after it. For each file it prints
// the rows and then a "groups=" line that ends them. The tag columns are plain bytes and need
// decode. In SQL a NULL operand makes the whole joined row NULL, so the map texts are coalesced to
// an empty string.
constexpr std::string_view kDuckRows = R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const map = (c) =>
    `coalesce(array_to_string(list_transform(map_entries(${c}), e -> e.key || '=' || e.value), ','), '')`;
  const cols = ['epoch_ms(timestamp)::VARCHAR', 'tag', 'host', 'source_type', 'source_name', 'raw',
                'length', 'level', 'build_version', 'logical_source']
      .concat(process.argv[2].split(',').map((k) => `decode(custom_source_tags.${k})`))
      .concat([map('other_tags'), map('tags_metadata'), map('log_fields'), 'full_source_name',
               'org_id']);
  for (const file of process.argv.slice(3)) {
    const rows = await con.runAndReadAll(
        `SELECT ${cols.join(` || '|' || `)} FROM read_parquet('${file}')`);
    for (const r of rows.getRows()) console.log(r[0]);
    const groups = await con.runAndReadAll(
        `SELECT count(DISTINCT row_group_id) FROM parquet_metadata('${file}')`);
    console.log('groups=' + groups.getRows()[0][0]);
  }
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// Takes the same arguments as the DuckDB script and prints the same fields, with "end" after each
// file. The reader handles Snappy itself, while GZIP uses Node's zlib and ZSTD pipes each block
// through the zstd program. Map keys are sorted here, and 64-bit integers and dates are turned
// into plain numbers before printing.
constexpr std::string_view kHyparquetRows = R"JS(
const zlib = require('zlib');
const { execFileSync } = require('child_process');
(async () => {
  const { asyncBufferFromFile, parquetReadObjects } = await import('hyparquet');
  const compressors = {
    GZIP: (input) => new Uint8Array(zlib.gunzipSync(input)),
    ZSTD: (input) => new Uint8Array(execFileSync('zstd', ['-dc'], { input })),
  };
  const dec = new TextDecoder();
  const text = (v) => (v instanceof Uint8Array ? dec.decode(v) : String(v));
  const map = (m) => {
    const o = m instanceof Map ? Object.fromEntries(m) : m;
    return Object.keys(o).sort().map((k) => k + '=' + text(o[k])).join(',');
  };
  for (const path of process.argv.slice(3)) {
    const file = await asyncBufferFromFile(path);
    const rows = await parquetReadObjects({ file, compressors });
    for (const r of rows) {
      const ts = r.timestamp instanceof Date ? r.timestamp.getTime() : Number(r.timestamp);
      const cols = [ts, r.tag, r.host, r.source_type, r.source_name, r.raw, Number(r.length),
                    r.level, r.build_version, r.logical_source]
          .concat(process.argv[2].split(',').map((k) => text(r.custom_source_tags[k])))
          .concat([map(r.other_tags), map(r.tags_metadata), map(r.log_fields), r.full_source_name,
                   r.org_id]);
      console.log(cols.map(text).join('|'));
    }
    console.log('end');
  }
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A last line without a line break is still kept, and a final break adds no empty line: "a\nb\n"
  // gives two lines.
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Ties a file to the rows a reader should print from it. A test may edit the expected rows when
// the stored value differs from the record's.
struct Written {
  std::string path;
  std::vector<std::string> want;  // the rows' lines
};

// Writes the records through the archive writer and stores the Parquet file it holds.
Written WriteArchive(const test::TempDir& dir, const std::vector<model::ArchiveLogPayload>& rows,
                     const std::string& compression, bool native, int64_t row_group = 1 << 20) {
  // Counts across calls, so several archives in one directory get different names: a-0.parquet,
  // a-1.parquet and so on.
  static int n = 0;
  // The logger and clock are declared before the writer, so they are still alive when it is
  // destroyed.
  test::CaptureLogger log;
  FakeClock clock;
  WriterConfig c;
  c.InitSize = 1 << 16;
  c.Encoding = "parquet";
  c.Compression = compression;
  // Chooses where the compression goes: inside the Parquet file when true, around the whole file
  // when false.
  c.UseNativeCompression = native;
  c.clock = &clock;
  auto w = NewLogEncodeCompressBinaryWriter(log.logger, std::move(c),
                                            {WithParquetRowGroupSize(row_group)});
  EXPECT_TRUE(w) << w.error().message();
  Written out;
  for (const auto& p : rows) {
    EXPECT_TRUE((*w)->WritePayload(p, static_cast<int64_t>(p.Raw.size())));
    out.want.push_back(Line(p));
  }
  auto batch = (*w)->GetDataAsObservationsAndReset();
  // Must hold without rows too: the zero-row test expects a readable file, not an empty result.
  EXPECT_TRUE(batch && batch->has_value());
  // With native compression there is no outer layer, so the bytes pass through unchanged.
  // Otherwise the outer stream is removed, because the readers expect a bare Parquet file.
  const std::string file = Inner(testing::BytesOf(**batch), native ? "uncompressed" : compression);
  out.path = dir.Path(Sprintf("a-%d.parquet", n++));
  test::WriteFile(out.path, file);
  return out;
}

// Reads the files with both peers, one run each, and compares every row; returns DuckDB's
// row-group count of each file.
std::vector<int> ReadBack(const std::vector<Written>& files) {
  // One argument line for both scripts: the tag names joined by commas, then the paths separated
  // by spaces.
  std::string args = TagKeys();
  for (const auto& w : files) args += " " + w.path;
  // Each file's lines, up to the line that ends it.
  auto split = [&](const std::string& out, std::string_view end_prefix, const char* peer) {
    std::vector<std::string> ends;
    auto lines = Lines(out);
    size_t at = 0;
    // Walks the files in the order they were passed, since the output does not name them.
    for (const auto& w : files) {
      std::vector<std::string> got;
      while (at < lines.size() && !lines[at].starts_with(end_prefix)) got.push_back(lines[at++]);
      EXPECT_EQ(got, w.want) << peer << " " << w.path;
      // Consumes the closing line so that the next file starts at its own first row. If a script
      // stopped early, an empty string stands in for it.
      ends.push_back(at < lines.size() ? lines[at++] : "");
    }
    return ends;
  };
  auto d = test::RunNodeScript(kDuckRows, args);
  EXPECT_EQ(d.exit_code, 0) << d.output.substr(0, 2000);
  std::vector<int> groups;
  for (const auto& g : split(d.output, "groups=", "duckdb")) {
    // "groups=3" gives 3. A missing closing line gives -1, which matches no expected count.
    groups.push_back(g.starts_with("groups=") ? std::stoi(g.substr(7)) : -1);
  }
  auto h = test::RunNodeScript(kHyparquetRows, args);
  EXPECT_EQ(h.exit_code, 0) << h.output.substr(0, 2000);
  // Only the row comparison inside split matters here, as "end" carries no count.
  split(h.output, "end", "hyparquet");
  return groups;
}

// A macro, so that the requirement checks expand in the body of the test itself. The zstd program
// is on the list because the hyparquet script runs it.
#define REQUIRE_PARQUET_PEERS()                                               \
  do {                                                                        \
    FQ_REQUIRE_PEER(test::FindNodePeer("@duckdb/node-api"),                   \
                    "node with @duckdb/node-api (tests/peers)");              \
    FQ_REQUIRE_PEER(test::FindNodePeer("hyparquet"), "node with hyparquet (tests/peers)"); \
    FQ_REQUIRE_PEER(test::FindProgram("zstd"), "zstd");                       \
  } while (0)

std::vector<model::ArchiveLogPayload> Records(int n) {
  std::vector<model::ArchiveLogPayload> rows;
  for (int i = 0; i < n; ++i) rows.push_back(FullRecord(i, i % 4));  // maps of 0 to 3 entries
  return rows;
}

TEST(ArchiveParquet, EveryColumnUnderEveryCodec) {
  REQUIRE_PARQUET_PEERS();
  test::TempDir dir("archive-parquet");
  // Four codecs applied inside the file, then three applied as an outer stream around a file
  // without native compression.
  const struct Case {
    std::string compression;
    bool native;
  } cases[] = {
      {"snappy", true}, {"gzip", true},   {"zstd", true},   {"uncompressed", true},
      {"gzip", false},  {"zstd", false},  {"snappy", false},
  };
  // Twelve records use each map size from 0 to 3 three times.
  auto rows = Records(12);
  // The byte 0xff cannot occur in UTF-8, while the column is annotated as UTF-8 text.
  rows[3].Raw = "bad \xff byte";
  auto fixed = rows[3];
  fixed.Raw = "bad \xef\xbf\xbd byte";  // the replacement character, as in JSON
  std::vector<Written> files;
  for (const auto& c : cases) {
    files.push_back(WriteArchive(dir, rows, c.compression, c.native));
    // WriteArchive recorded the raw byte as expected, but the file holds the replacement
    // character, so that row's expectation is replaced.
    files.back().want[3] = Line(fixed);
  }
  // The parentheses make this one element per case, each with the value 1: every file has a single
  // row group.
  EXPECT_EQ(ReadBack(files), std::vector<int>(std::size(cases), 1));
}

TEST(ArchiveParquet, ZeroRowsSeveralRowGroupsAndALongLine) {
  REQUIRE_PARQUET_PEERS();
  test::TempDir dir("archive-parquet");
  auto long_line = Records(2);
  // The ending after 300,000 filler characters shows that the line was not cut short.
  long_line[1].Raw = std::string(300 * 1000, 'x') + "end";
  // The counts come back in the order of this list: no rows, 300 records with a 10 KiB row group
  // limit, and the long line.
  const auto groups = ReadBack({WriteArchive(dir, {}, "snappy", true),
                                WriteArchive(dir, Records(300), "snappy", true, 10 * 1024),
                                WriteArchive(dir, long_line, "snappy", true)});
  ASSERT_EQ(groups.size(), 3u);
  // With no row groups the metadata query finds nothing to count and gives 0.
  EXPECT_EQ(groups[0], 0) << "zero rows";
  EXPECT_GT(groups[1], 2) << "10 KiB row groups";
  EXPECT_EQ(groups[2], 1) << "a 300 KB line";
}

TEST(ArchiveParquet, ColumnAnnotations) {
  REQUIRE_PARQUET_PEERS();
  test::TempDir dir("archive-parquet");
  const auto w = WriteArchive(dir, Records(1), "snappy", true);
  // The schema listing also contains the group nodes, which have no physical type, so the filter
  // leaves the leaf columns. A dash marks a leaf without an annotation.
  auto r = test::RunNodeScript(R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const rows = await con.runAndReadAll(`
    SELECT name || ':' || type || ':' || coalesce(converted_type, '-')
    FROM parquet_schema('${process.argv[2]}') WHERE type IS NOT NULL`);
  for (const r of rows.getRows()) console.log(r[0]);
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               w.path);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Built in schema order, because the comparison is by position.
  std::vector<std::string> want = {"timestamp:INT64:TIMESTAMP_MILLIS"};
  for (const char* k : {"tag", "host", "source_type", "source_name", "raw"}) {
    want.push_back(std::string(k) + ":BYTE_ARRAY:UTF8");
  }
  want.push_back("length:INT64:-");
  for (const char* k : {"level", "build_version", "logical_source"}) {
    want.push_back(std::string(k) + ":BYTE_ARRAY:UTF8");
  }
  // The tags are byte arrays without a text annotation, which is why the DuckDB script has to
  // decode them.
  for (std::string_view k : model::SourceTagKeys()) want.push_back(std::string(k) + ":BYTE_ARRAY:-");
  // The three maps have identical leaves, and the listing gives only the leaf name, so the same
  // pair repeats.
  for (int m = 0; m < 3; ++m) {
    want.push_back("key:BYTE_ARRAY:UTF8");
    want.push_back("value:BYTE_ARRAY:UTF8");
  }
  want.push_back("full_source_name:BYTE_ARRAY:UTF8");
  want.push_back("org_id:BYTE_ARRAY:UTF8");
  // Guards the list itself: 1 + 5 + 1 + 3 + 16 + 6 + 2 = 34.
  ASSERT_EQ(want.size(), 34u);
  EXPECT_EQ(Lines(r.output), want);
}

// The footer keeps statistics for every column but the line, its length and the three maps.
TEST(ArchiveParquet, ColumnStatisticsLeaveOutTheLineItsLengthAndTheMaps) {
  REQUIRE_PARQUET_PEERS();
  test::TempDir dir("archive-parquet");
  // Six records spread the values: the timestamps run from 0 to 5 ms past the base, and the
  // sources cycle through app-0 to app-2.
  const auto w = WriteArchive(dir, Records(6), "snappy", true);
  // Prints one line per column chunk as path=min..max/nulls, with a dash for a missing statistic.
  // The records fit in one row group, so each column appears once.
  auto r = test::RunNodeScript(R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const rows = await con.runAndReadAll(`
    SELECT path_in_schema || '=' || coalesce(stats_min_value, '-') || '..' ||
           coalesce(stats_max_value, '-') || '/' || coalesce(stats_null_count::VARCHAR, '-')
    FROM parquet_metadata('${process.argv[2]}') ORDER BY column_id`);
  for (const r of rows.getRows()) console.log(r[0]);
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               w.path);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> want = {
      "timestamp=2023-11-14 22:13:20..2023-11-14 22:13:20.005/0",
      "tag=prod..prod/0",
      "host=host-1..host-1/0",
      "source_type=File..File/0",
      "source_name=/var/log/app-0.log../var/log/app-2.log/0",
      "raw=-..-/-",
      "length=-..-/-",
      "level=info..info/0",
      "build_version=v1.2.3..v1.2.3/0",
      "logical_source=app..app/0",
  };
  int n = 0;
  for (std::string_view k : model::SourceTagKeys()) {
    // The smallest value comes from record 0 and the largest from record 5, so the first tag reads
    // t0-0..t0-5 with no nulls.
    want.push_back(Sprintf("custom_source_tags, %s=t%d-0..t%d-5/0", k, n, n));
    ++n;
  }
  // A map's leaves lie below a repeated key_value group, which is part of their path. All six must
  // show dashes.
  for (const char* m : {"other_tags", "tags_metadata", "log_fields"}) {
    for (const char* leaf : {"key", "value"})
      want.push_back(Sprintf("%s, key_value, %s=-..-/-", m, leaf));
  }
  want.push_back("full_source_name=prod|log|host-1|File|app-0..prod|log|host-1|File|app-2/0");
  want.push_back("org_id=org-1..org-1/0");
  EXPECT_EQ(Lines(r.output), want);
}

}  // namespace
}  // namespace fq::archive
