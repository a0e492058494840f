// The archiver's Parquet decoder: archives of this agent read back in batches, files from
// another writer with missing and extra columns, and the decoder's lifecycle errors.
#include "fq/archive/archiver/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fixtures.h"
#include "fq/archive/payload.h"
#include "fq/archive/writer.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::archive::archiver {
namespace {

using ::testing::HasSubstr;
using testing::FullRecord;

// An archive of `n` records as this agent writes it, stored at `path`.
std::vector<model::ArchiveLogPayload> WriteArchive(const std::string& path, int n) {
  // Checks in this helper use EXPECT, because ASSERT returns without a value and this function has
  // to return the records. With n = 0 the Parquet writer still yields a batch, unlike an empty
  // Avro flush; the lifecycle test relies on that for its file of zero rows.
  test::CaptureLogger log;
  WriterConfig c;
  c.InitSize = 1 << 16;
  c.Encoding = "parquet";
  c.Compression = "snappy";
  c.UseNativeCompression = true;
  // Row groups are kept small, at 64 << 10 = 65536, so that a large archive is split into several
  // and batches have to cross their borders.
  auto w = NewLogEncodeCompressBinaryWriter(log.logger, std::move(c), {WithParquetRowGroupSize(64 << 10)});
  EXPECT_TRUE(w);
  std::vector<model::ArchiveLogPayload> records;
  for (int i = 0; i < n; ++i) {
    records.push_back(FullRecord(i, i % 3));
    // The record is written from the copy that is returned, so callers compare against exactly
    // what went into the file.
    EXPECT_TRUE((*w)->WritePayload(records.back(), 10));
  }
  auto batch = (*w)->GetDataAsObservationsAndReset();
  EXPECT_TRUE(batch && batch->has_value());
  test::WriteFile(path, testing::BytesOf(**batch));
  return records;
}

TEST(ParquetDecoder, ReadsArchivesInBatches) {
  test::TempDir dir("decoder");
  const std::string path = dir.Path("a.parquet.snappy");
  const auto records = WriteArchive(path, 2500);
  ParquetDecoder d;
  ASSERT_TRUE(d.Start(path));
  std::vector<size_t> sizes;
  std::vector<model::ArchiveLogPayload> got;
  // ShouldContinue turns false once all rows are handed out, so 2500 rows asked for by 1000 take
  // three rounds: 1000, 1000 and 500. An extra round would add a 0 to `sizes`.
  while (d.ShouldContinue()) {
    auto b = d.GetBatchEntries(1000);
    ASSERT_TRUE(b) << b.error().message();
    sizes.push_back(b->size());
    for (auto& p : *b) got.push_back(std::move(p));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  ASSERT_EQ(got.size(), records.size());
  // Every record, those of batches that straddle row groups too.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(ArchiveJson(got[i]), ArchiveJson(records[i])) << i;
    EXPECT_EQ(got[i].TagsMetadata, records[i].TagsMetadata) << i;
  }
  // Reading past the last row is no error while the decoder is still started; it gives an empty
  // batch.
  auto after = d.GetBatchEntries(1000);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  ASSERT_TRUE(d.Stop());
}

TEST(ParquetDecoder, Lifecycle) {
  test::TempDir dir("decoder");
  const std::string empty = dir.Path("empty.parquet.snappy");
  WriteArchive(empty, 0);
  const std::string text = dir.Path("text.parquet.snappy");
  test::WriteFile(text, "not parquet at all");
  ParquetDecoder d;
  // A decoder that was never started counts as stopped, so both reading and stopping are refused
  // with the same message.
  EXPECT_THAT(d.GetBatchEntries(10).error().message(), HasSubstr("parquet decoder is already stopped"));
  EXPECT_THAT(d.Stop().error().message(), HasSubstr("parquet decoder is already stopped"));
  // A failed Start leaves the decoder stopped. The Start of the empty archive below works without
  // a Stop in between.
  auto bad = d.Start(text);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to load parquet file: " + text + ", err: "));
  ASSERT_TRUE(d.Start(empty));
  EXPECT_FALSE(d.ShouldContinue()) << "zero rows";
  // Start is refused while a file is open, even for the same path. Stop has to come first.
  EXPECT_THAT(d.Start(empty).error().message(), HasSubstr("parquet decoder is already started"));
  ASSERT_TRUE(d.Stop());
  EXPECT_THAT(d.Stop().error().message(), HasSubstr("parquet decoder is already stopped"));
  EXPECT_TRUE(d.Start(empty)) << "a stopped decoder takes the next file";
}

// Another writer's file: no "org_id" or "full_source_name", an extra column, the time in
// microseconds, and a column of a type the record cannot take.
TEST(ParquetDecoder, ReadsTheColumnsAFileHas) {
  FQ_REQUIRE_PEER(test::FindNodePeer("@duckdb/node-api"), "node with @duckdb/node-api (tests/peers)");
  test::TempDir dir("decoder");
  // The first file has ordinary, nested and map columns written by DuckDB; the second has a
  // "length" column of text. The folder is passed as the script's argument, so both land in the
  // test's own directory.
  auto w = test::RunNodeScript(R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const dir = process.argv[2];
  await con.run(`COPY (
    SELECT epoch_ms(1700000000000 + i) AS timestamp, 'prod' AS tag, 'h' || i AS host,
           'line ' || i AS raw, i::BIGINT AS length, 'extra ' || i AS extra,
           {'k8s_namespace': 'ns' || i, 'docker_image': 'img'} AS custom_source_tags,
           MAP {'team': 'core'} AS other_tags,
           MAP {'team': '{"type":"label"}'} AS tags_metadata
    FROM range(30) t(i)) TO '${dir}/other.parquet' (FORMAT PARQUET)`);
  await con.run(`COPY (SELECT 'ten' AS length FROM range(3)) TO '${dir}/wrong.parquet' (FORMAT PARQUET)`);
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               dir.path().string());
  ASSERT_EQ(w.exit_code, 0) << w.output;
  ParquetDecoder d;
  ASSERT_TRUE(d.Start(dir.Path("other.parquet")));
  auto b = d.GetBatchEntries(100);
  ASSERT_TRUE(b) << b.error().message();
  // Asking for more rows than the file has gives those it has, here 30 of 100.
  ASSERT_EQ(b->size(), 30u);
  const auto& p = (*b)[29];
  // Row 29 was written as 1700000000000 + 29 milliseconds and stored in microseconds. The decoder
  // has to scale by 1000 to give milliseconds back.
  EXPECT_EQ(p.Timestamp, 1700000000029);
  EXPECT_EQ(p.Tag, "prod");
  EXPECT_EQ(p.Host, "h29");
  EXPECT_EQ(p.Raw, "line 29");
  EXPECT_EQ(p.Length, 29);
  // Nested fields are matched by name as well. The struct in this file has only two of the source
  // tags, and their order there need not be that of the record.
  EXPECT_EQ(p.CustomSourceTags.K8sNamespace, "ns29");
  EXPECT_EQ(p.CustomSourceTags.DockerImageName, "img");
  EXPECT_EQ(p.OtherTags, (std::map<std::string, std::string>{{"team", "core"}}));
  // The file holds this map's values as JSON text, which the decoder parses into TagMetadata.
  EXPECT_EQ(p.TagsMetadata.at("team").Type, "label");
  // Columns the file lacks leave their fields empty rather than failing the read. "level" is
  // missing too.
  EXPECT_TRUE(p.OrgID.empty());
  EXPECT_TRUE(p.FullSourceName.empty());
  EXPECT_TRUE(p.Level.empty());
  EXPECT_FALSE(d.ShouldContinue());
  ASSERT_TRUE(d.Stop());

  // The type mismatch is found by Start, before any row is read, and the message names both the
  // file and the column. The Stop above is needed first, or Start would be refused for being
  // already started.
  auto wrong = d.Start(dir.Path("wrong.parquet"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(),
              HasSubstr("failed to create parquet decoder for file: " + dir.Path("wrong.parquet")));
  EXPECT_THAT(wrong.error().message(), HasSubstr("\"length\""));
}

}  // namespace
}  // namespace fq::archive::archiver
