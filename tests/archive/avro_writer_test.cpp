// The Avro archive writer: a zstd-compressed object container on disk, read back by `zstd -d`
// and avsc; empty flushes, file modes, and a failed flush that keeps its file.
#include "fq/archive/avro_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive/fixtures.h"
#include "fq/archive/payload.h"
#include "fq/codec/compress/stream.h"
#include "fq/model/source_tags.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

using ::testing::HasSubstr;
using testing::FullRecord;

// Decodes one Avro long: seven bits per byte, lowest group first, with the high bit set on every
// byte but the last, then the zigzag step undone. It moves `at` past what it read, so successive
// calls walk the buffer. The bytes C8 01 give 72 + (1 << 7) = 200, which unzigzags to 100, the
// count of a full block below.
int64_t ReadLong(std::string_view data, size_t& at) {
  uint64_t z = 0;
  int shift = 0;
  while (at < data.size()) {
    const auto b = static_cast<unsigned char>(data[at++]);
    z |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  // Zigzag keeps the sign in the lowest bit. An even z is simply halved; an odd z also has its
  // bits flipped, so 3 becomes 1 ^ -1 = -2.
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

// The record counts of a container's blocks.
std::vector<int64_t> BlockCounts(std::string_view file) {
  // The header starts with four magic bytes, which are skipped unchecked. The metadata map
  // follows.
  size_t at = 4;
  // An Avro map comes as runs of entries, each run led by its count, and a count of zero ends the
  // map.
  for (int64_t n = ReadLong(file, at); n != 0; n = ReadLong(file, at)) {
    // Each entry is a key and a value, both led by their length, hence n * 2 skips. The right side
    // of += is evaluated first, so ReadLong moves `at` past the length before that length is added
    // to it.
    for (int64_t i = 0; i < n * 2; ++i) at += ReadLong(file, at);
  }
  // A 16-byte sync marker closes the header. The same marker ends each data block, which is why 16
  // is added again in the loop below.
  at += 16;
  std::vector<int64_t> counts;
  while (at < file.size()) {
    // A block is its record count, its size in bytes, the records and the sync marker. Only the
    // count is kept; the size lets the loop jump over the records without knowing their schema.
    counts.push_back(ReadLong(file, at));
    at += ReadLong(file, at) + 16;
  }
  return counts;
}

// Names every direct entry of `dir`, folders as well as files, without going into subfolders. The
// order of a directory_iterator is unspecified, so the names are sorted to give tests a stable
// list.
std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A record as avsc's JSON.stringify shows it: every field in schema order.
std::string AvscJson(const model::ArchiveLogPayload& p) {
  // Joins the entries in the map's own order and renders each value with `value`. Keys and texts
  // go between quotes without escaping, so the expected records must hold nothing that JSON would
  // escape.
  auto map = [](const auto& m, auto value) {
    std::string out;
    for (const auto& [k, v] : m) out += (out.empty() ? "\"" : ",\"") + k + "\":" + value(v);
    return "{" + out + "}";
  };
  auto text = [](const std::string& v) { return "\"" + v + "\""; };
  auto meta = [](const model::TagMetadata& m) { return "{\"type\":\"" + m.Type + "\"}"; };
  std::string out = Sprintf("{\"timestamp\":%d", p.Timestamp);
  // Puts a comma before every field, which works because the timestamp has already opened the
  // object.
  auto field = [&](std::string_view name, const std::string& json) {
    out += Sprintf(",\"%s\":%s", name, json);
  };
  field("tag", text(p.Tag));
  field("host", text(p.Host));
  field("source_type", text(p.SourceType));
  field("source_name", text(p.Source));
  field("raw", text(p.Raw));
  field("length", Sprintf("%d", p.Length));
  field("level", text(p.Level));
  field("build_version", text(p.AgentBuildVersion));
  field("logical_source", text(p.LogicalSource));
  const auto& t = p.CustomSourceTags;
  // Pairs each pointer in the list with the key at the same position in SourceTagKeys(). The two
  // must stay in the same order: a tag added or moved in one alone would print values under the
  // wrong names.
  size_t k = 0;
  for (const std::string* v :
       {&t.ECSCluster, &t.ECSContainerName, &t.ECSTaskFamily, &t.ECSTaskVersion, &t.K8sNamespace,
        &t.K8sControllerKind, &t.K8sControllerLogicalName, &t.K8sPodName, &t.K8sContainerName,
        &t.K8sContainerImage, &t.DockerContainerName, &t.DockerImageName, &t.FileGlobPath,
        &t.Target, &t.IntegrationName, &t.DataType}) {
    field(model::SourceTagKeys()[k++], text(*v));
  }
  field("other_tags", map(p.OtherTags, text));
  field("tags_metadata", map(p.TagsMetadata, meta));
  field("log_fields", map(p.LogFields, text));
  field("full_source_name", text(p.FullSourceName));
  field("org_id", text(p.OrgID));
  return out + "}";
}

// Members are built in the order written and destroyed in reverse, so the folder, logger and clock
// exist before the writer is made and outlive it. Keep `w` last. The `true` turns on the
// observation's metadata.
struct AvroFixture {
  test::TempDir dir{"avro-archive"};
  test::CaptureLogger log;
  FakeClock clock;
  std::unique_ptr<ArchiveAvroWriter> w =
      ArchiveAvroWriter::New(log.logger, "{YEAR}/prod", true, dir.path().string(), clock);
};

TEST(ArchiveAvroWriter, TwoHundredFiftyRecordsReadBack) {
  AvroFixture f;
  for (int i = 0; i < 250; ++i) {
    // The second argument varies how many map entries a record has. Record 0 gets 0 and shows
    // empty log_fields in the script output below; record 4 gets 4 % 3 = 1 and shows one entry in
    // other_tags.
    auto p = FullRecord(i, i % 3);
    ASSERT_TRUE(f.w->WriteRaw(MakeRecord(p), static_cast<int64_t>(p.Raw.size())));
  }
  EXPECT_EQ(f.w->Count(), 250);
  EXPECT_GT(f.w->Len(), 0) << "the pending frame is written out";
  auto batch = f.w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_TRUE(batch->has_value());
  const auto& o = *(*batch)->Groups.at(0)->Observations.at(0);
  EXPECT_TRUE(o.IsArchive);
  // The archive travels as a file named by FilePath, so the observation itself carries no bytes.
  EXPECT_TRUE(o.Bytes.empty());
  EXPECT_EQ(o.LineCount, 250);
  EXPECT_EQ(o.PathPrefix, "{YEAR}/prod");
  EXPECT_THAT(std::string(o.Metadata.begin(), o.Metadata.end()), HasSubstr("app-0.log"));
  ASSERT_TRUE(o.FilePath.ends_with(".complete")) << o.FilePath;
  EXPECT_TRUE(std::filesystem::path(o.FilePath).filename().string().starts_with("avro-archive-"));
  struct stat st {};
  ASSERT_EQ(::stat(o.FilePath.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The flush starts the writer's counters over, while the finished file stays on disk for whoever
  // takes the observation.
  EXPECT_EQ(f.w->Count(), 0);
  EXPECT_EQ(f.w->Len(), 0);

  const std::string file = test::ReadFile(o.FilePath);
  auto inner = codec::compress::ZstdDecompress(file, 1 << 26);
  ASSERT_TRUE(inner) << inner.error().message();
  // A block closes at 100 records. 250 records therefore make two full blocks, and the flush
  // writes the remaining 50 as a short one.
  EXPECT_EQ(BlockCounts(*inner), (std::vector<int64_t>{100, 100, 50}));

  // The checks above use this project's own decompressor. From here on outside programs read the
  // same file, so an error shared by writer and decompressor would still show.
  const std::string zstd = test::FindProgram("zstd");
  FQ_REQUIRE_PEER(zstd, "zstd");
  const std::string plain = f.dir.Path("archive.avro");
  auto d = test::RunShell(zstd + " -q -d -f -o " + plain + " " + o.FilePath);
  ASSERT_EQ(d.exit_code, 0) << d.output;
  EXPECT_EQ(test::ReadFile(plain), *inner);

  const std::string node = test::FindNodePeer("avsc");
  FQ_REQUIRE_PEER(node, "node with avsc (tests/peers)");
  // The script prints two lines: chosen fields of row 4 along with the row count, codec and schema
  // name, then the whole of row 5 as JSON.
  auto r = test::RunNodeScript(R"JS(
const avro = require('avsc');
const rows = [];
let codec = '';
avro.createFileDecoder(process.argv[2])
  .on('metadata', (type, c) => { codec = c + ' ' + type.name; })
  .on('data', (r) => rows.push(r))
  .on('end', () => {
    const r = rows[4];
    console.log(rows.length, codec, r.timestamp, r.length, r.raw, r.k8s_pod_name,
                JSON.stringify(r.other_tags), JSON.stringify(r.tags_metadata),
                JSON.stringify(rows[0].log_fields), r.org_id);
    console.log(JSON.stringify(rows[5]));
  });
)JS",
                               plain);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The codec is null because zstd wraps the whole container rather than its blocks. The second
  // line is built from FullRecord(5, 2), since the loop above wrote record 5 with 5 % 3 = 2.
  EXPECT_EQ(r.output,
            "250 null com.fernquill.ArchiveLogPayload 1700000000004 104 line 4 <b> & more t7-4 "
            "{\"o0\":\"ov0-4\"} {\"m0\":{\"type\":\"kind0\"}} {} org-1\n" +
                AvscJson(FullRecord(5, 2)) + "\n");
}

TEST(ArchiveAvroWriter, NothingWrittenMakesNoFile) {
  AvroFixture f;
  auto batch = f.w->GetDataAsObservationsAndReset();
  // The result has two layers: the outer one tells whether the flush worked, the inner one whether
  // there was anything to send. An empty flush is a success with no value.
  ASSERT_TRUE(batch);
  EXPECT_FALSE(batch->has_value());
  EXPECT_TRUE(f.w->Reset());
  EXPECT_EQ(f.w->Len(), 0);
  EXPECT_TRUE(FilesIn(f.dir.path()).empty());
}

TEST(ArchiveAvroWriter, ResetDropsTheArchive) {
  AvroFixture f;
  ASSERT_TRUE(f.w->WritePayload(FullRecord(1), 10));
  // The first record already puts a file in the folder, before any flush. Without this check the
  // empty folder after Reset would prove nothing.
  ASSERT_EQ(FilesIn(f.dir.path()).size(), 1u);
  EXPECT_TRUE(f.w->Reset());
  EXPECT_TRUE(FilesIn(f.dir.path()).empty());
  EXPECT_EQ(f.w->Count(), 0);
  ASSERT_TRUE(f.w->WritePayload(FullRecord(2), 10)) << "a new archive starts after Reset";
  auto batch = f.w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch && batch->has_value());
  // One line, not two: the record dropped by Reset is not counted in the next archive.
  EXPECT_EQ((*batch)->Groups[0]->Observations[0]->LineCount, 1);
}

TEST(ArchiveAvroWriter, FailedRenameKeepsTheFile) {
  AvroFixture f;
  ASSERT_TRUE(f.w->WritePayload(FullRecord(1), 10));
  const auto names = FilesIn(f.dir.path());
  ASSERT_EQ(names.size(), 1u);
  // The name must be taken before the flush, because the folder that blocks the rename is placed
  // at this name plus ".complete".
  const std::string temp = f.dir.Path(names[0]);
  // A folder with content where the finished file should go: the rename cannot replace it.
  std::filesystem::create_directories(temp + ".complete/inside");
  auto batch = f.w->GetDataAsObservationsAndReset();
  ASSERT_FALSE(batch);
  EXPECT_THAT(batch.error().message(),
              HasSubstr("failed to rename temporary avro archive file: " + temp));
  EXPECT_TRUE(std::filesystem::is_regular_file(temp)) << "the records stay on disk";
  EXPECT_TRUE(f.log.Has("Kept the unfinished avro archive file " + temp));
  // The count goes back to zero although the flush failed, so the records of the kept file are not
  // counted again in the next archive.
  EXPECT_EQ(f.w->Count(), 0);
  // The kept file is complete: it decodes to its one record.
  auto inner = codec::compress::ZstdDecompress(test::ReadFile(temp), 1 << 20);
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(BlockCounts(*inner), (std::vector<int64_t>{1}));
  // The next record starts a new file beside it.
  ASSERT_TRUE(f.w->WritePayload(FullRecord(2), 10));
  // The three entries are the kept file, the blocking folder and the new file. The folder's own
  // content is not listed.
  EXPECT_EQ(FilesIn(f.dir.path()).size(), 3u);
}

TEST(ArchiveAvroWriter, RefusesOtherRecordsAndMissingFolders) {
  AvroFixture f;
  auto r = f.w->WriteRaw(Value("text"), 4);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid payload type: "));
  // A refused record leaves the count as it was.
  EXPECT_EQ(f.w->Count(), 0);

  // New still returns a writer when its folder does not exist. The error comes with the first
  // write, both in the result and in the log.
  auto missing = ArchiveAvroWriter::New(f.log.logger, "", false, f.dir.Path("absent/deeper"),
                                        f.clock);
  auto w = missing->WritePayload(FullRecord(0), 1);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("absent/deeper"));
  EXPECT_TRUE(f.log.Has("Failed to create temp file, err: "));
}

TEST(ArchiveAvroWriter, MetadataIsLeftOutWhenOff) {
  AvroFixture f;
  // A second writer in the same folder, made with the flag off. The fixture's own writer stays
  // unused here.
  auto off = ArchiveAvroWriter::New(f.log.logger, "", false, f.dir.path().string(), f.clock);
  ASSERT_TRUE(off->WritePayload(FullRecord(0), 1));
  auto batch = off->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_TRUE((*batch)->Groups[0]->Observations[0]->Metadata.empty());
}

}  // namespace
}  // namespace fq::archive
