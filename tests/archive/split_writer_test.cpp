// Archive pairs and the path-prefix split writer on a fake clock: the writer for an encoding,
// one pair per template, idle cleanup after 30 minutes, flushes that skip a failing pair.
#include "fq/archive/split_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/fixtures.h"
#include "fq/archive/avro_writer.h"
#include "fq/archive/payload.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ArchiveRun;
using testing::FullRecord;
using testing::RecordingPusher;

model::ArchiveLogPayload WithApp(int i, std::string app) {
  auto p = FullRecord(i);
  p.LogFields["app"] = std::move(app);
  return p;
}

// The schema and the skip flag restrict avro alone: json gets a writer with schema "Other" and
// without skipping, a pair of values that avro refuses.
TEST(ArchivePairs, WriterForAnEncoding) {
  const struct Case {
    const char* name;
    std::string encoding, schema;
    bool skip;
    const char* error;  // nullptr: a writer
  } cases[] = {
      {"avro", "avro", "ArchiveLogPayload", true, nullptr},
      {"avro keeping in-memory fields", "avro", "ArchiveLogPayload", false,
       "avro encoding only supports schema v1 and skipInMemoryFields"},
      {"avro of another schema", "avro", "Other", true,
       "avro encoding only supports schema v1 and skipInMemoryFields"},
      {"json of any schema", "json", "Other", false, nullptr},
      {"unknown encoding", "xml", "ArchiveLogPayload", true, "unsupported encoding type: xml"},
  };
  ArchiveRun ar;
  test::TempDir dir("pairs");
  // Set before the loop, since the avro case checks that its writer took this folder from the
  // variable.
  ar.vars.Set("FQ_ARCHIVER_DUMP_FOLDER", dir.path().string());
  const WriterView rt = ar.View();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = GetBinaryLogWriter(rt, "p", c.encoding, "gzip", false, c.schema, true, c.skip);
    if (c.error != nullptr) {
      ASSERT_FALSE(w);
      EXPECT_THAT(w.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    // The concrete type tells the two kinds of writer apart. For avro the dump folder is the point
    // of interest, and the json writer is drained instead.
    if (auto* avro = dynamic_cast<ArchiveAvroWriter*>(w->get())) {
      EXPECT_EQ(avro->folder(), dir.path().string());
      continue;
    }
    // Nothing was written, yet the writer hands out a batch rather than an empty optional, with
    // "{}" as its metadata.
    auto batch = (*w)->GetDataAsObservationsAndReset();
    ASSERT_TRUE(batch && batch->has_value());
    EXPECT_EQ(testing::MetadataOf(**batch), "{}");
  }
}

// Pairs are keyed by the rendered path. Three records with two different paths must therefore end
// up in two pairs, each with its own writer and reporter.
TEST(ArchivePairs, OnePairPerTemplate) {
  ArchiveRun ar;
  const WriterView rt = ar.View();
  auto pusher = std::make_shared<RecordingPusher>();
  ArchivePairs pairs;
  std::mutex mu;
  // The functions fill the template's %s in the order of the names given, so Tag becomes the first
  // segment and the app the second.
  const auto funcs = PrepareOrderingFuncs({"Tag", "LogFields.app"}).Funcs;
  const ArchiveSettings settings;
  auto put = [&](const model::ArchiveLogPayload& p) {
    return CreateOrUseArchivePair(Background(), rt, p, funcs, "%s/%s", pairs, mu, "s3-out",
                                  settings, pusher);
  };
  ASSERT_EQ(put(WithApp(0, "web")).value_or(""), "prod/web");
  // Moving the clock between two records of the same path lets the LastAccess check below tell an
  // updated time from the time of creation.
  ar.run.clock.Advance(std::chrono::seconds(7));
  ASSERT_EQ(put(WithApp(1, "web")).value_or(""), "prod/web");
  // The slash inside the value becomes "_", so "../db" stays one segment, ".._db", and cannot add
  // a level to the path.
  ASSERT_EQ(put(WithApp(2, "../db")).value_or(""), "prod/.._db");
  ASSERT_EQ(pairs.size(), 2u);
  const auto& web = pairs.at("prod/web");
  EXPECT_EQ(web.Writer->Count(), 2);
  EXPECT_EQ(web.LastAccess, ar.run.clock.Now());
  EXPECT_THAT(web.Reporter->Name(), StartsWith("archive-reporter-s3-out-"));
  EXPECT_TRUE(web.Reporter->Name().ends_with("-json-gzip"));
  // The reporters share the prefix and the encoding and compression suffix, so what tells them
  // apart lies in between.
  EXPECT_NE(web.Reporter->Name(), pairs.at("prod/.._db").Reporter->Name());
  EXPECT_EQ(web.Reporter->Health().Status, "ok") << "started";

  // The record uses the new path "prod/api", so a pair has to be made and the unknown encoding
  // comes to light. The failure must leave no half-made entry in the map, hence still two pairs.
  ArchiveSettings bad;
  bad.Encoding = "xml";
  auto r = CreateOrUseArchivePair(Background(), rt, WithApp(3, "api"), funcs, "%s/%s", pairs, mu,
                                  "s3-out", bad, pusher);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to create encode/compress writer for archive pair, err: "
                        "failed to get encoder for archive pusher, err: "
                        "unsupported encoding type: xml"));
  EXPECT_EQ(pairs.size(), 2u);
  // The reporters were started when their pairs were made, so each has to be stopped here. The web
  // pair holds two records but pushes them together, which is why two attempts are expected and
  // not three.
  for (auto& [path, pair] : pairs) ASSERT_TRUE(pair.Reporter->Stop(Background()));
  EXPECT_EQ(pusher->Attempts(), 2) << "each reporter pushed its pair's records at Stop";
}

// Members are initialized in the order declared: rt is taken from ar, and w is built from rt and
// pusher. Reordering them would use a member before it exists. The unknown parameter "Nope" is
// dropped, which leaves two values for the two %s.
struct SplitFixture {
  ArchiveRun ar;
  // A flush interval beyond the idle limit: only the cleanup flushes.
  WriterView rt = ar.View(0, std::chrono::hours(2));
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
  std::shared_ptr<PathPrefixSplitWriter> w =
      NewPathPrefixSplitWriter(rt, {}, "%s/%s", {"Tag", "Nope", "LogFields.app"}, pusher);
};

// Start is not called here, so no cleanup task runs and the test decides itself when idle pairs
// are looked for.
TEST(PathPrefixSplitWriter, IdlePairsAreFlushedAndForgotten) {
  SplitFixture f;
  EXPECT_EQ(f.w->Name(), "path-prefix-split-writer-json-gzip-false");
  EXPECT_EQ(f.ar.run.log.Count("skips the path prefix parameters it does not know: [Nope]"), 1u);
  ASSERT_TRUE(f.w->WritePayload(WithApp(0, "web"), 0));
  ASSERT_TRUE(f.w->WritePayload(WithApp(1, "db"), 0));
  ASSERT_EQ(f.w->PairCount(), 2u);
  // The names are kept because the pairs are gone by the time the new one is compared with them.
  const auto before = f.w->PairNames();

  // The advances add up: 29:00, then 29:59, then 30:00 since the last record. The last two steps
  // pin the limit to the second and show that exactly 30 minutes already counts as idle.
  const struct Step {
    Duration advance;
    size_t pairs;
    int pushes;
  } steps[] = {
      {std::chrono::minutes(29), 2, 0},
      {std::chrono::seconds(59), 2, 0},
      {std::chrono::seconds(1), 0, 2},  // 30 minutes after the last record
  };
  for (const auto& s : steps) {
    f.ar.run.clock.Advance(s.advance);
    f.w->CleanupIdlePairs();
    EXPECT_EQ(f.w->PairCount(), s.pairs);
    EXPECT_EQ(f.pusher->Attempts(), s.pushes);
  }
  // Each pair received one record, so each batch pushed by the cleanup holds one line. It also
  // asks for a synchronous push.
  for (const auto& b : f.pusher->Batches()) {
    EXPECT_TRUE(b.PushOptions.SyncMode);
    EXPECT_EQ(b.Groups[0]->Observations[0]->LineCount, 1);
  }
  // The path "prod/web" was used before, but its pair was forgotten, so this record must make a
  // fresh one.
  ASSERT_TRUE(f.w->WritePayload(WithApp(2, "web"), 0));
  ASSERT_EQ(f.w->PairCount(), 1u);
  EXPECT_THAT(before, ::testing::Not(::testing::Contains(f.w->PairNames()[0])))
      << "a new pair has a new reporter";
  ASSERT_TRUE(f.w->Stop(Background()));
}

// Here the cleanup runs on its own ticker, and the test does no more than move the clock and wait
// for the pushes.
TEST(PathPrefixSplitWriter, TheCleanupTaskRunsEveryMinute) {
  SplitFixture f;
  ASSERT_TRUE(f.w->Start(Background()));
  // A second Start must succeed without arming another cleanup ticker. The count of three below
  // covers one for the cleanup and two for the reporters.
  ASSERT_TRUE(f.w->Start(Background()));
  ASSERT_TRUE(f.w->WritePayload(WithApp(0, "web"), 0));
  ASSERT_TRUE(f.w->WritePayload(WithApp(1, "db"), 0));
  // The cleanup's ticker and one per pair's reporter.
  ASSERT_TRUE(f.ar.run.clock.WaitForArmed(3));
  // One jump takes both pairs to the idle limit. The reporters flush after two hours, so at 30
  // minutes the pushes cannot be theirs. The tickers must be armed first, or the jump would pass
  // before they count.
  f.ar.run.clock.Advance(std::chrono::minutes(30));
  // The cleanup does not run on the test's thread, so the pushes have to be waited for.
  ASSERT_TRUE(f.pusher->WaitForAttempts(2));
  EXPECT_EQ(f.w->PairCount(), 0u) << "both pushes came from the cleanup, under its lock";
  ASSERT_TRUE(f.w->Stop(Background()));
  ASSERT_TRUE(f.w->Stop(Background())) << "a second Stop does nothing";
  // Stop finds no pairs left to flush, so the count stays at the cleanup's two pushes.
  EXPECT_EQ(f.pusher->Attempts(), 2);
}

// Unlike the idle cleanup, Stop flushes the pairs without forgetting them, so the count of pairs
// is the same afterwards.
TEST(PathPrefixSplitWriter, StopFlushesEveryPairAndKeepsThem) {
  SplitFixture f;
  ASSERT_TRUE(f.w->Start(Background()));
  EXPECT_EQ(f.w->Health().Status, "ok");
  // The apps a0, a1 and a2 give three paths and so three pairs, each with one record to push at
  // Stop.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.w->WritePayload(WithApp(i, Sprintf("a%d", i)), 0));
  EXPECT_EQ(*f.w->Health().Metrics["num_pairs"].AsInt64(), 3);
  ASSERT_TRUE(f.w->Stop(Background()));
  EXPECT_EQ(f.pusher->Attempts(), 3);
  EXPECT_EQ(f.w->PairCount(), 3u);
  EXPECT_EQ(f.w->Health().Status, "nok") << "stopped";
}

// A value that is not a log record is accepted without an error and dropped: no pair is made and
// Len stays 0.
TEST(PathPrefixSplitWriter, EmptyAndForeignInput) {
  SplitFixture f;
  EXPECT_TRUE(f.w->WriteRaw(Value("not a record"), 12));
  EXPECT_EQ(f.w->PairCount(), 0u);
  EXPECT_EQ(f.w->Len(), 0);
  // With no pairs the result is still a batch, just one without groups, so a caller must look at
  // Groups and not merely at the optional.
  auto batch = f.w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_TRUE((*batch)->Groups.empty());
  EXPECT_TRUE(f.w->Reset());
}

// Two avro pairs write to files in the dump folder, and one of them is kept from finishing.
// Draining must report that failure through Health and the log while still returning the other
// pair's archive.
TEST(PathPrefixSplitWriter, AFailingPairDoesNotTakeTheOthersDown) {
  ArchiveRun ar;
  test::TempDir dir("split");
  ar.vars.Set("FQ_ARCHIVER_DUMP_FOLDER", dir.path().string());
  const WriterView rt = ar.View(0, std::chrono::hours(2));
  auto pusher = std::make_shared<RecordingPusher>();
  auto w = NewPathPrefixSplitWriter(rt, {.Encoding = "avro", .Compression = "zstd"}, "%s",
                                    {"LogFields.app"}, pusher);
  ASSERT_TRUE(w->WritePayload(WithApp(0, "web"), 0));
  // The folder is listed before the second record is written. At this point its one file must
  // belong to web; later the two could not be told apart this way.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files.push_back(e.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  // An archive is finished by renaming it to this name plus ".complete". A file cannot be renamed
  // over a folder, so the folder made below forces the failure.
  const std::string web_file = files[0];
  ASSERT_TRUE(w->WritePayload(WithApp(1, "db"), 0));
  // The web archive cannot be finished: a folder holds its finished name.
  std::filesystem::create_directories(web_file + ".complete/inside");

  auto batch = w->GetDataAsObservationsAndReset();
  // One pair's failure does not turn the whole call into an error. It shows in the number of
  // groups, in flush_errors and in last_error.
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_TRUE(batch->has_value());
  ASSERT_EQ((*batch)->Groups.size(), 1u) << "the db archive still goes";
  EXPECT_EQ((*batch)->Groups[0]->Observations[0]->PathPrefix, "db");
  auto h = w->Health();
  EXPECT_EQ(*h.Metrics["flush_errors"].AsInt64(), 1);
  EXPECT_THAT(std::string(*h.Metrics["last_error"].AsText()),
              HasSubstr("failed to rename temporary avro archive file: " + web_file));
  EXPECT_TRUE(ar.run.log.Has("failed to flush the archive of web"));
  EXPECT_TRUE(std::filesystem::is_regular_file(web_file)) << "its records stay on disk";
  // The blocking folder is still in place, and Stop has to succeed regardless.
  ASSERT_TRUE(w->Stop(Background()));
}

}  // namespace
}  // namespace fq::archive
