// The in-memory archive writer: the file each setting makes, empty flushes, lengths under
// buffering compressors, buffer replacement, metadata, the spooled archive written as it goes,
// and the plain observation list.
#include "fq/archive/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "archive/fixtures.h"
#include "fq/archive/avro_writer.h"
#include "fq/archive/payload.h"
#include "fq/codec/gzip.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

using ::testing::HasSubstr;

using testing::Inner;

// Builds the writer the tests share, varying encoding, compression, native compression and
// metadata and holding the rest fixed. The config takes the clock by address, so the caller's
// FakeClock has to outlive the returned writer. Metadata is on unless a test turns it off.
std::unique_ptr<LogEncodeCompressBinaryWriter> Make(test::CaptureLogger& log, FakeClock& clock,
                                                    std::string encoding, std::string compression,
                                                    bool native, bool metadata = true) {
  WriterConfig c;
  c.InitSize = 4096;
  c.Encoding = std::move(encoding);
  c.Compression = std::move(compression);
  c.UseNativeCompression = native;
  c.HasMetadata = metadata;
  c.clock = &clock;
  // The prefix is handed over with its placeholder in place. The tests expect the observation to
  // carry "{YEAR}/prod" as it stands, so nothing in the writer may expand it.
  auto w = NewLogEncodeCompressBinaryWriter(log.logger, std::move(c),
                                            {WithPathPrefix("{YEAR}/prod"),
                                             WithParquetRowGroupSize(1 << 20)});
  EXPECT_TRUE(w) << w.error().message();
  return std::move(*w);
}

// Each case writes the same three records, takes off the outer compression with Inner, and then
// looks at the encoder's own output. A fault in the compression therefore shows up while
// unwrapping, and one in the encoding in the comparison after it.
TEST(LogEncodeCompressBinaryWriter, EachSettingMakesItsFile) {
  struct Case {
    std::string encoding, compression;
    bool native;
  } cases[] = {
      {"json", "gzip", false},    {"json", "zstd", false},     {"json", "snappy", false},
      {"json", "uncompressed", false}, {"json", "gzip", true},  {"parquet", "gzip", false},
      {"parquet", "zstd", false}, {"parquet", "snappy", true}, {"parquet", "zstd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + "/" + c.compression + (c.native ? "/native" : ""));
    test::CaptureLogger log;
    FakeClock clock;
    auto w = Make(log, clock, c.encoding, c.compression, c.native);
    for (int i = 0; i < 3; ++i) {
      auto rec = testing::FullRecord(i);
      ASSERT_TRUE(w->WritePayload(rec, static_cast<int64_t>(rec.Raw.size())));
    }
    EXPECT_EQ(w->Count(), 3);
    auto batch = w->GetDataAsObservationsAndReset();
    ASSERT_TRUE(batch) << batch.error().message();
    // The flush answers with a result around an optional, so a failure and a flush without a batch
    // are two different outcomes. Both are ruled out before the double dereferences below, which
    // would be undefined on either.
    ASSERT_TRUE(batch->has_value());
    ASSERT_EQ((*batch)->Groups.size(), 1u);
    ASSERT_EQ((*batch)->Groups[0]->Observations.size(), 1u);
    const auto& o = *(*batch)->Groups[0]->Observations[0];
    EXPECT_TRUE(o.IsArchive);
    EXPECT_EQ(o.LineCount, 3);
    EXPECT_EQ(o.PathPrefix, "{YEAR}/prod");
    // The fake clock stands at 1704067200 seconds, 2024-01-01 00:00:00 UTC. Observations count in
    // nanoseconds, hence the factor of 1'000'000'000.
    EXPECT_EQ(o.Timestamp, 1704067200LL * 1'000'000'000);
    EXPECT_FALSE((*batch)->PushOptions.SyncMode);
    EXPECT_THAT(testing::MetadataOf(**batch), HasSubstr("\"length\":"));
    // Native parquet compresses inside the file, so nothing is wrapped round it and Inner is told
    // "uncompressed". JSON has no such inner compression: the json/gzip/native case still has to
    // unwrap as gzip, which is why the flag alone does not decide.
    const bool native_parquet = c.encoding == "parquet" && c.native;
    const std::string inner =
        Inner(testing::BytesOf(**batch), native_parquet ? "uncompressed" : c.compression);
    if (c.encoding == "json") {
      // A newline follows each record, the last one included, so files of whole lines can be
      // joined without a separator.
      EXPECT_EQ(inner, ArchiveJson(testing::FullRecord(0)) + "\n" +
                           ArchiveJson(testing::FullRecord(1)) + "\n" +
                           ArchiveJson(testing::FullRecord(2)) + "\n");
    } else {
      // Twelve bytes is the least a parquet file can have around its contents: the opening magic,
      // a four-byte footer length and the closing magic. Checking it first also keeps the substr
      // from the end within range.
      ASSERT_GE(inner.size(), 12u);
      EXPECT_EQ(inner.substr(0, 4), "PAR1");
      EXPECT_EQ(inner.substr(inner.size() - 4), "PAR1");
    }
    EXPECT_EQ(w->Count(), 0) << "the writer starts an empty archive";
  }
}

// A flush with no records still gives a batch with one observation, and its bytes must be a file a
// reader accepts. The two halves differ in encoding and also in whether metadata was asked for.
TEST(LogEncodeCompressBinaryWriter, EmptyFlushesAreCompleteFiles) {
  test::CaptureLogger log;
  FakeClock clock;
  auto json = Make(log, clock, "json", "gzip", false);
  auto batch = json->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_EQ((*batch)->Groups[0]->Observations[0]->LineCount, 0);
  EXPECT_EQ(Inner(testing::BytesOf(**batch), "gzip"), "") << "a gzip member of empty content";
  // With metadata asked for but no record to describe, the observation carries an empty JSON
  // object. The parquet writer below did not ask, and there the metadata itself is empty; the two
  // must stay distinguishable.
  EXPECT_EQ(testing::MetadataOf(**batch), "{}");

  auto parquet = Make(log, clock, "parquet", "snappy", true, false);
  EXPECT_EQ(parquet->Len(), 4) << "\"PAR1\" is there from the start";
  auto empty = parquet->GetDataAsObservationsAndReset();
  ASSERT_TRUE(empty && empty->has_value());
  const std::string file = testing::BytesOf(**empty);
  EXPECT_EQ(file.substr(0, 4), "PAR1");
  EXPECT_EQ(file.substr(file.size() - 4), "PAR1");
  EXPECT_TRUE((*empty)->Groups[0]->Observations[0]->Metadata.empty()) << "no metadata asked";
  EXPECT_EQ(parquet->Len(), 4) << "the next file has begun";
}

// Zstd and snappy keep input back until a block is full, so Len reads 0 though records have been
// accepted. Code that decides whether there is something to flush must therefore go by Count and
// not by Len.
TEST(LogEncodeCompressBinaryWriter, BufferingCompressorsHoldRecordsWhileLenIsZero) {
  for (const char* compression : {"zstd", "snappy"}) {
    SCOPED_TRACE(compression);
    test::CaptureLogger log;
    FakeClock clock;
    auto w = Make(log, clock, "json", compression, false);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->WritePayload(testing::FullRecord(i), 10));
    EXPECT_EQ(w->Len(), 0);
    EXPECT_EQ(w->Count(), 3) << "the count tells the writer is not empty";
    model::ArchiveLogPayload big;
    // More than one full block for either compressor: zstd blocks end at 128 KiB and those of
    // framed snappy at 64 KiB. The run of one letter shrinks to very little, so the check asks
    // only that something came out.
    big.Raw = std::string(300'000, 'x');
    ASSERT_TRUE(w->WritePayload(big, 300'000));
    EXPECT_GT(w->Len(), 0) << "a block was written";
  }
}

// Only the exact text "1" turns buffer replacement on; "true", "01" and an empty value leave it
// off. The log lines tell the two behaviours apart, since the archives themselves are not compared
// here.
TEST(LogEncodeCompressBinaryWriter, BufferReplacementFollowsTheSetting) {
  struct Case {
    std::string value;
    bool replaced;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::ArchiveRun run;
    run.vars.Set("FQ_WRITER_BUFFER_RESET_ENABLED", c.value);
    // The variable is read through the run's view and then copied into the config, so the parsing
    // and the writer's use of the result are covered together.
    const WriterView rt = run.View(1000);
    EXPECT_EQ(rt.writer_buffer_reset_enabled, c.replaced);
    WriterConfig cfg;
    // The view's limit of 1000 comes back padded to 11240, which is 10240 more. That sum becomes
    // the initial buffer size and is the number looked for in the log below.
    cfg.InitSize = rt.PaddedMaxByteLimit();
    cfg.BufferResetEnabled = rt.writer_buffer_reset_enabled;
    auto w = NewLogEncodeCompressBinaryWriter(run.run.log.logger, std::move(cfg));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WritePayload(testing::FullRecord(1), 1));
    ASSERT_TRUE((*w)->GetDataAsObservationsAndReset());
    ASSERT_TRUE((*w)->WritePayload(testing::FullRecord(2), 1));
    ASSERT_TRUE((*w)->Reset());
    EXPECT_EQ((*w)->Count(), 0);
    // Both ways of emptying the writer count: one line from the flush and one from Reset make 2
    // with replacement on, and 0 with it off.
    EXPECT_EQ(run.run.log.Count("to: 11240 (init size)"), c.replaced ? 2u : 0u);
    // The internal components are reset on both occasions whatever the setting, so this count does
    // not depend on the case.
    EXPECT_EQ(run.run.log.Count("Reset internal components; buffer capacity:"), 2u);
  }
}

// WriteRaw takes values that are not archive records. The JSON writer encodes them and merely
// leaves them out of the metadata, while the parquet writer has to refuse what does not fit its
// rows.
TEST(LogEncodeCompressBinaryWriter, RecordsOfAnotherType) {
  test::CaptureLogger log;
  FakeClock clock;
  auto json = Make(log, clock, "json", "uncompressed", false);
  ASSERT_TRUE(json->WriteRaw(Value(ValueMap{{"k", Value("v")}}), 3));
  EXPECT_TRUE(log.Has("Skipping metadata process since given object is not "
                      "types.ArchiveLogPayload, it is map[string]interface {}"));
  // A record made from a full payload goes through the same entry point after the map. It lands as
  // the second line, and LineCount counts both although only one could feed the metadata.
  ASSERT_TRUE(json->WriteRaw(MakeRecord(testing::FullRecord(0)), 7));
  auto batch = json->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_THAT(testing::BytesOf(**batch), ::testing::StartsWith("{\"k\":\"v\"}\n{\"timestamp\""));
  EXPECT_EQ((*batch)->Groups[0]->Observations[0]->LineCount, 2);

  auto parquet = Make(log, clock, "parquet", "snappy", true);
  // A bare text has no fields to spread over columns. The refusal comes back as an error from the
  // write itself, so the caller learns of it before any flush.
  auto refused = parquet->WriteRaw(Value("text"), 4);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to encode payloads, err: "));
  EXPECT_EQ(parquet->Count(), 1) << "counted before encoding";
}

// Unknown settings are refused when the writer is made, not at the first record. Each config
// spoils one setting and leaves the other at its default, so the message can only come from the
// part under test.
TEST(LogEncodeCompressBinaryWriter, ConstructionErrors) {
  test::CaptureLogger log;
  WriterConfig bad_compression;
  bad_compression.Compression = "lz4";
  auto a = NewLogEncodeCompressBinaryWriter(log.logger, bad_compression);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "failed to get compressor for archive pusher, err: unsupported compression type: lz4");
  WriterConfig bad_encoding;
  bad_encoding.Encoding = "xml";
  auto b = NewLogEncodeCompressBinaryWriter(log.logger, bad_encoding);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "failed to get encoder for archive pusher, err: unsupported encoding type: xml");
}

// Lists the file names of a folder in sorted order, because a directory is walked in no defined
// order. With the error_code a folder that does not exist gives an empty list instead of an
// exception.
std::vector<std::string> SpooledFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With the deflaters on threads of their own a size read between records holds every record so
// far, and the files flushed hold the lines of the writer that deflates on the caller's thread,
// archive after archive.
TEST(LogEncodeCompressBinaryWriter, DeflatingOnItsOwnThreadsKeepsSizesCurrentAndTheSameLines) {
  struct Case {
    const char* name;
    bool spooled;
    bool buffer_reset;
  } cases[] = {
      {"in memory", false, false},
      {"in memory, a new buffer after each flush", false, true},
      {"spooled", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the writers, so it is destroyed after them and the spool folders outlast any
    // file a writer still holds.
    test::TempDir dir("aside");
    test::CaptureLogger log;
    FakeClock clock;
    WriterConfig cfg;
    cfg.InitSize = 4096;
    cfg.HasMetadata = true;
    cfg.BufferResetEnabled = c.buffer_reset;
    cfg.clock = &clock;
    if (c.spooled) cfg.SpoolFolder = (dir.path() / "plain").string();
    auto plain = NewLogEncodeCompressBinaryWriter(log.logger, cfg);
    // From here the settings differ only in the threading and, when spooled, in the folder. A
    // difference in the lines read back therefore points to the threads.
    cfg.CompressOnOwnThread = true;
    if (c.spooled) cfg.SpoolFolder = (dir.path() / "aside").string();
    auto aside = NewLogEncodeCompressBinaryWriter(log.logger, cfg);
    ASSERT_TRUE(plain && aside);
    // The second round starts from what the first flush left behind. It would show a deflater
    // keeping old input, or a replaced buffer that the threads do not yet write to.
    for (int archive = 0; archive < 2; ++archive) {
      // Starts again at 0 for each archive, since the flush brings Len back to 0. The read after
      // record 0 must then already be above it.
      int64_t last = 0;
      for (int i = 0; i < 4000; ++i) {
        auto rec = testing::FullRecord(i);
        // Adds 0 to 88 letters, the letter changing with each record: record 90 gets one 'm', as
        // 90 % 89 is 1 and 90 % 26 is 12. Lines of changing length keep block ends from falling at
        // the same place in a record.
        rec.Raw += std::string(static_cast<size_t>(i % 89), static_cast<char>('a' + i % 26));
        ASSERT_TRUE((*plain)->WritePayload(rec, static_cast<int64_t>(rec.Raw.size())));
        ASSERT_TRUE((*aside)->WritePayload(rec, static_cast<int64_t>(rec.Raw.size())));
        // Reads the size after records 0, 37, 74 and so on up to 3996, which is 109 times per
        // archive. Reading it after each record would bring the threads and the caller together so
        // often that little work ran side by side.
        if (i % 37 == 0) {
          // The size holds every record so far, not only the blocks the threads were handed.
          const int64_t now = (*aside)->Len();
          ASSERT_GT(now, last) << "after record " << i;
          last = now;
        }
      }
      EXPECT_GT((*aside)->Len(), 0);
      auto want = (*plain)->GetDataAsObservationsAndReset();
      auto got = (*aside)->GetDataAsObservationsAndReset();
      ASSERT_TRUE(want && want->has_value() && got && got->has_value());
      const auto& w = *(*want)->Groups[0]->Observations[0];
      const auto& g = *(*got)->Groups[0]->Observations[0];
      EXPECT_EQ(g.LineCount, w.LineCount);
      EXPECT_EQ(testing::MetadataOf(**got), testing::MetadataOf(**want));
      // A spooled observation names its file and an in-memory one holds the bytes, so the archive
      // is fetched from a different place in each case.
      const std::string want_bytes =
          c.spooled ? test::ReadFile(w.FilePath) : testing::BytesOf(**want);
      const std::string got_bytes =
          c.spooled ? test::ReadFile(g.FilePath) : testing::BytesOf(**got);
      // Deflate allows many encodings of the same content, and where the input is cut changes the
      // result. So the unpacked lines are compared in full, and of the packed bytes only the ten
      // of the fixed gzip header.
      auto want_reader = codec::GzipReader::Open(want_bytes);
      auto got_reader = codec::GzipReader::Open(got_bytes);
      ASSERT_TRUE(want_reader && got_reader);
      auto want_lines = want_reader->ReadAll(64 << 20);
      auto got_lines = got_reader->ReadAll(64 << 20);
      ASSERT_TRUE(want_lines && got_lines);
      // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both archives in full
      // on a mismatch.
      EXPECT_TRUE(*got_lines == *want_lines) << "archive " << archive << ": the same lines";
      EXPECT_EQ(got_bytes.substr(0, 10), want_bytes.substr(0, 10)) << "the same header";
      EXPECT_EQ((*aside)->Len(), 0);
    }
  }
}

// What an earlier run left unfinished in a spool folder goes at the next start; an archive a
// writer is writing (a run beside it, as in a reload) and a completed one stay.
TEST(LogEncodeCompressBinaryWriter, AStartRemovesOnlyTheSpoolFilesNoWriterHolds) {
  test::TempDir dir("spoolleft");
  const std::filesystem::path spool = dir.path() / "spool";
  std::filesystem::create_directories(spool);
  // Of the three planted files only this one has the name of an unfinished archive. Its 1234 bytes
  // are what the cleanup has to report as removed.
  test::WriteFile((spool / "archive-left.partial").string(), std::string(1234, 'x'));
  test::WriteFile((spool / "archive-done.ready").string(), "complete");
  test::WriteFile((spool / "notes.txt").string(), "not an archive");
  test::CaptureLogger log;
  FakeClock clock;
  // The writer made here lives only to the end of this statement; what is wanted is its config, to
  // which the spool folder is then added.
  WriterConfig cfg = Make(log, clock, "json", "uncompressed", false)->config();
  cfg.SpoolFolder = spool.string();
  auto writing = NewLogEncodeCompressBinaryWriter(log.logger, cfg);
  ASSERT_TRUE(writing);
  ASSERT_TRUE((*writing)->WritePayload(testing::FullRecord(1), 1));
  // Without a compressor to hold it back the first record creates the archive's file at once:
  // three planted files and this one make 4.
  ASSERT_EQ(SpooledFiles(spool).size(), 4u);

  // Runs while the other writer still has its unfinished file open. Two files look unfinished by
  // name, and only the one that no writer holds may go.
  const LeftSpoolFiles left = RemoveLeftSpoolFiles(spool.string());
  EXPECT_EQ(left.files, 1);
  EXPECT_EQ(left.bytes, 1234);
  const auto files = SpooledFiles(spool);
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("archive-left.partial")));
  EXPECT_THAT(files, ::testing::Contains("archive-done.ready"));
  EXPECT_THAT(files, ::testing::Contains("notes.txt"));
  EXPECT_EQ(files.size(), 3u) << "the archive being written stays";
  // A name left in the folder is not proof enough that the archive survived, so the writer also
  // has to complete it with its one line.
  auto done = (*writing)->GetDataAsObservationsAndReset();
  ASSERT_TRUE(done && done->has_value()) << done.error().message();
  EXPECT_EQ((*done)->Groups[0]->Observations[0]->LineCount, 1);
}

// A spooled archive is the in-memory one, byte for byte, written to its file as it grows.
TEST(LogEncodeCompressBinaryWriter, SpooledArchivesAreTheSameFilesWrittenAsTheyGo) {
  struct Case {
    std::string encoding, compression;
    bool native;
  } cases[] = {{"json", "gzip", false},
               {"json", "zstd", false},
               {"json", "uncompressed", false},
               {"parquet", "snappy", true},
               {"parquet", "gzip", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + "/" + c.compression + (c.native ? "/native" : ""));
    test::TempDir dir("spool");
    const std::filesystem::path spool = dir.path() / "spool";
    test::CaptureLogger log;
    FakeClock clock;
    auto memory = Make(log, clock, c.encoding, c.compression, c.native);
    // Taking the config from the in-memory writer gives both the same prefix, row group size and
    // clock. Only the spool folder is added, which is what makes a comparison byte for byte
    // possible.
    WriterConfig cfg = memory->config();
    // The folder is not there yet, and the test does not create it; the writer has to do so before
    // its file can be listed below.
    cfg.SpoolFolder = spool.string();
    auto made = NewLogEncodeCompressBinaryWriter(log.logger, cfg);
    ASSERT_TRUE(made) << made.error().message();
    auto& spooled = **made;
    // Enough records that the compressor has written blocks before the flush.
    for (int i = 0; i < 3000; ++i) {
      auto rec = testing::FullRecord(i);
      rec.Raw += std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
      ASSERT_TRUE(memory->WritePayload(rec, static_cast<int64_t>(rec.Raw.size())));
      ASSERT_TRUE(spooled.WritePayload(rec, static_cast<int64_t>(rec.Raw.size())));
    }
    ASSERT_EQ(SpooledFiles(spool).size(), 1u);
    const std::string partial = SpooledFiles(spool)[0];
    EXPECT_THAT(partial, ::testing::StartsWith("archive-"));
    EXPECT_THAT(partial, ::testing::EndsWith(".partial"));
    EXPECT_GT(spooled.Len(), 0);
    EXPECT_GT(std::filesystem::file_size(spool / partial), 0u) << "written as it goes";
    // Len must mean the same wherever the bytes are kept, because flush decisions based on it
    // should not change with spooling.
    EXPECT_EQ(spooled.Len(), memory->Len());

    auto want = memory->GetDataAsObservationsAndReset();
    auto got = spooled.GetDataAsObservationsAndReset();
    ASSERT_TRUE(want && want->has_value());
    ASSERT_TRUE(got && got->has_value()) << got.error().message();
    const auto& o = *(*got)->Groups[0]->Observations[0];
    EXPECT_TRUE(o.Bytes.empty()) << "nothing of the archive in memory";
    // Completed, it takes its final name, and is no longer one a start would clean away.
    const std::string ready = partial.substr(0, partial.size() - kSpoolPartSuffix.size()) +
                              std::string(kSpoolReadySuffix);
    // Only the suffix changes on completion: a file "archive-X.partial" becomes "archive-X.ready"
    // in the same folder, and the observation gives its full path.
    EXPECT_EQ(o.FilePath, (spool / ready).string());
    EXPECT_EQ(RemoveLeftSpoolFiles(spool.string()).files, 0);
    EXPECT_EQ(o.LineCount, 3000);
    EXPECT_EQ(o.PathPrefix, "{YEAR}/prod");
    EXPECT_EQ(testing::MetadataOf(**got), testing::MetadataOf(**want));
    EXPECT_TRUE(test::ReadFile(o.FilePath) == testing::BytesOf(**want)) << "the same file";
    struct stat st {};
    ASSERT_EQ(::stat(o.FilePath.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. What remains must be read and
    // write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next archive has a file of its own; a drop removes it, leaving the flushed one.
    model::ArchiveLogPayload big = testing::FullRecord(1);
    big.Raw = std::string(300'000, 'x');  // a block out of every compressor
    ASSERT_TRUE(spooled.WritePayload(big, 1));
    auto files = SpooledFiles(spool);
    ASSERT_EQ(files.size(), 2u);
    // Two files are present, the flushed archive and the one just begun. The name that is not the
    // flushed one is the file Reset has to remove.
    const std::string dropped = files[0] == ready ? files[1] : files[0];
    ASSERT_TRUE(spooled.Reset());
    files = SpooledFiles(spool);
    EXPECT_THAT(files, ::testing::Contains(ready));
    EXPECT_THAT(files, ::testing::Not(::testing::Contains(dropped)));
    // Parquet begins the next file at once ("PAR1"), the others with the next record.
    EXPECT_EQ(files.size(), c.encoding == "parquet" ? 2u : 1u);
    EXPECT_EQ(spooled.Count(), 0);

    // An empty flush is a complete, empty archive, as in memory.
    ASSERT_TRUE(memory->Reset());
    auto empty_want = memory->GetDataAsObservationsAndReset();
    auto empty_got = spooled.GetDataAsObservationsAndReset();
    ASSERT_TRUE(empty_want && empty_got && empty_got->has_value());
    const auto& e = *(*empty_got)->Groups[0]->Observations[0];
    EXPECT_EQ(e.LineCount, 0);
    EXPECT_TRUE(test::ReadFile(e.FilePath) == testing::BytesOf(**empty_want));
  }
}

// A regular file stands where the spool folder should be, so no archive file can be created under
// that path. The failure must come back from the write and the flush, and leave the writer empty.
TEST(LogEncodeCompressBinaryWriter, ASpoolThatCannotBeWrittenRefusesTheRecords) {
  test::TempDir dir("spool");
  test::WriteFile(dir.Path("taken"), "a file where the folder would be");
  test::CaptureLogger log;
  WriterConfig cfg;
  cfg.SpoolFolder = dir.Path("taken");
  auto w = NewLogEncodeCompressBinaryWriter(log.logger, cfg);
  // Construction succeeds because with the default settings nothing is written until a record
  // arrives. The bad path therefore first shows in WritePayload.
  ASSERT_TRUE(w);
  auto r = (*w)->WritePayload(testing::FullRecord(0), 5);
  ASSERT_FALSE(r) << "gzip writes its header with the first record";
  EXPECT_THAT(r.error().message(), HasSubstr("failed to create archive file " + dir.Path("taken")));
  // The flush has to fail as well: reporting an empty archive here would hide that the record was
  // lost. The count still returns to 0 after it.
  auto flushed = (*w)->GetDataAsObservationsAndReset();
  ASSERT_FALSE(flushed);
  EXPECT_THAT(flushed.error().message(), HasSubstr("failed to create archive file"));
  EXPECT_EQ((*w)->Count(), 0) << "the writer starts over";
  EXPECT_EQ(SpooledFiles(dir.path()), std::vector<std::string>{"taken"});
}

// The lines of an archive are finished once the archive is delivered (its batch let go), not
// once they are written: the batch carries their acknowledgements.
TEST(ArchiveWriters, HoldTheLinesOfAnArchiveUntilItsBatchIsDone) {
  // Each case supplies a function that makes its writer, so three kinds of writer run through one
  // body by way of the ArchiveWriter interface.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ArchiveWriter>(test::CaptureLogger&, FakeClock&,
                                                 const std::filesystem::path&)>
        make;
  };
  const Case cases[] = {
      {"in memory",
       [](test::CaptureLogger& log, FakeClock& clock, const std::filesystem::path&)
           -> std::unique_ptr<ArchiveWriter> { return Make(log, clock, "json", "gzip", false); }},
      {"spooled",
       [](test::CaptureLogger& log, FakeClock& clock,
          const std::filesystem::path& dir) -> std::unique_ptr<ArchiveWriter> {
         WriterConfig cfg = Make(log, clock, "parquet", "snappy", true)->config();
         cfg.SpoolFolder = dir.string();
         auto w = NewLogEncodeCompressBinaryWriter(log.logger, cfg);
         EXPECT_TRUE(w) << w.error().message();
         return std::move(*w);
       }},
      {"avro",
       [](test::CaptureLogger& log, FakeClock& clock,
          const std::filesystem::path& dir) -> std::unique_ptr<ArchiveWriter> {
         return ArchiveAvroWriter::New(log.logger, "p", true, dir.string(), clock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("acks");
    test::CaptureLogger log;
    FakeClock clock;
    auto w = c.make(log, clock, dir.path());
    ASSERT_NE(w, nullptr);
    int finished = 0, abandoned = 0;
    for (int i = 0; i < 3; ++i) {
      // The local pointer ends with each turn of the loop, after which the writer has to keep the
      // completion alive. The callback tells by its argument whether the line was given up or
      // finished.
      auto ack = std::make_shared<model::Completion>(
          [&](bool gave_up) { ++(gave_up ? abandoned : finished); });
      // The last record takes the raw entry point, so both ways of writing are shown to carry the
      // acknowledgement along.
      if (i == 2) {
        ASSERT_TRUE(w->WriteRaw(MakeRecord(testing::FullRecord(i)), 10, ack));
      } else {
        ASSERT_TRUE(w->WritePayload(testing::FullRecord(i), 10, ack));
      }
    }
    EXPECT_EQ(finished, 0) << "written is not delivered";
    auto batch = w->GetDataAsObservationsAndReset();
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_TRUE(batch->has_value());
    EXPECT_EQ((*batch)->PushOptions.Acks.size(), 3u);
    EXPECT_EQ(finished, 0);
    // Empties the optional inside the result and so destroys the batch, along with the last
    // references to the three completions. Finished goes from 0 to 3 at this point and not
    // earlier.
    batch->reset();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(abandoned, 0);
    // The next archive holds only its own lines.
    ASSERT_TRUE(w->WritePayload(testing::FullRecord(3), 10, nullptr));
    auto next = w->GetDataAsObservationsAndReset();
    ASSERT_TRUE(next && next->has_value());
    EXPECT_TRUE((*next)->PushOptions.Acks.empty());
    for (const auto& g : (*next)->Groups) {
      for (const auto& o : g->Observations) {
        if (!o->FilePath.empty()) std::filesystem::remove(o->FilePath);
      }
    }
  }
}

// This writer keeps one observation per write and does no encoding. The flag at construction
// chooses whether a payload is stored as text or as bytes.
TEST(UncompressedWriter, KeepsObservationsAsGiven) {
  FakeClock clock;
  auto attr = std::make_shared<model::ObservationAttributes>();
  attr->Name = "fwd";
  UncompressedWriter text(attr, false, clock);
  // With no bytes and no object there is nothing to keep: the call returns 0 and adds no
  // observation, which is why two and not three are found below.
  EXPECT_EQ(text.Write({}, 5, {}), 0);
  EXPECT_EQ(text.Len(), 0);
  EXPECT_EQ(text.Write({'a', 'b'}, 0, {{"k", "v"}}), 2);
  // When an object comes along, the byte 'c' counts only towards the size: Write returns 1 and Len
  // becomes 2 + 1 = 3. The observation carries the object and leaves its text unset.
  EXPECT_EQ(text.Write({'c'}, 42, {}, Value::Int64(7), "int"), 1);
  EXPECT_EQ(text.Len(), 3);
  auto batch = text.GetDataAsObservationsAndReset();
  ASSERT_EQ(batch.Groups.size(), 1u);
  EXPECT_EQ(batch.Groups[0]->Attributes->Name, "fwd");
  const auto& obs = batch.Groups[0]->Observations;
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0]->Timestamp, 1704067200LL * 1'000'000'000) << "0 becomes now";
  EXPECT_EQ(obs[0]->StringValue, "ab");
  EXPECT_EQ(obs[0]->Tags.at("k"), "v");
  EXPECT_EQ(obs[1]->Timestamp, 42);
  EXPECT_EQ(obs[1]->ObjectType, "int");
  EXPECT_EQ(obs[1]->Object.AsInt64(), 7) << "the object is the payload";
  EXPECT_FALSE(obs[1]->StringValue);
  EXPECT_EQ(text.Len(), 0);
  // A flush with nothing written still returns its one group, with an empty list, so a reader can
  // index the first group without asking.
  EXPECT_TRUE(text.GetDataAsObservationsAndReset().Groups[0]->Observations.empty());

  // With the flag set the same kind of payload arrives in Bytes, and StringValue has no value at
  // all, not merely an empty one.
  UncompressedWriter bytes(attr, true, clock);
  bytes.Write({'x', 'y'}, 1, {});
  auto kept = bytes.GetDataAsObservationsAndReset();
  EXPECT_EQ(kept.Groups[0]->Observations[0]->Bytes, (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_FALSE(kept.Groups[0]->Observations[0]->StringValue.has_value());
}

}  // namespace
}  // namespace fq::archive
