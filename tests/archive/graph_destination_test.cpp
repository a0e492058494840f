// The graph's archive outputs: names and construction errors of the three kinds, and the local
// one storing the archive items of a batch (other items skipped) with its metadata beside them.
#include "fq/archive/graph/destination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fq/item/factory.h"
#include "model/fake_run.h"
#include "support/temp_dir.h"

namespace fq::archive::graph {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds archive destinations over a fake run and checks what they accept, how they are named and
// what they store. The view made here points at the run's clock, so the run must outlive each
// destination built from it. The S3 and Azure Blob kinds are only constructed, with one faulty and
// one valid configuration each. The local kind is started on a temporary directory, given batches
// in synchronous mode, and judged by the files it leaves, its health metrics and the run's log.
output::DestinationView ViewOf(model::testing::FakeRun& run,
                               std::shared_ptr<item::Factory> factory) {
  output::DestinationView v;
  v.logger = run.log.logger;
  v.item_factory = std::move(factory);
  v.health_manager = run.health;
  v.tag = "prod";
  v.host_name = "web-1";
  v.agent_mode = "standalone";
  v.clock = &run.clock;
  return v;
}

TEST(GraphArchiveDestination, NamesAndConstructionErrors) {
  model::testing::FakeRun run;
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  const auto view = ViewOf(run, factory);
  auto features = model::NewFeatures("archive");
  ASSERT_TRUE(features);

  model::S3DestinationConf s3;
  // The provider name is checked at construction, so the error comes back before any Start.
  s3.Cloud = "oracle";
  auto bad = NewS3Destination(view, *features, "cold", s3, {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cloud provider: oracle not supported by s3 compatible pusher");
  s3.Cloud = "minio";
  s3.Endpoint = "http://127.0.0.1:4555";
  s3.Encoding = "parquet";
  s3.Compression = "snappy";
  auto minio = NewS3Destination(view, *features, "cold", s3, {}, std::nullopt);
  ASSERT_TRUE(minio) << minio.error().message();
  EXPECT_EQ((*minio)->Name(), "S3-Strategy:cold");
  // The suffix is the encoding followed by the compression. The blob configuration below sets
  // neither and gets log.gz.
  EXPECT_EQ((*minio)->file_suffix(), "parquet.snappy");

  archive::azblob::DestinationConf blob;
  blob.AccountName = "acct";
  // The space and the exclamation mark are outside the base64 alphabet, so the client cannot be
  // built from this key.
  blob.AccountKey = "not base64 !";
  auto no_client = NewAzBlobDestination(view, *features, "cold", blob, std::nullopt);
  ASSERT_FALSE(no_client);
  EXPECT_THAT(no_client.error().message(), HasSubstr("failed to initialize azure blob client, err: "));
  // Well-formed base64 is enough for construction to succeed.
  blob.AccountKey = "a2V5";
  auto az = NewAzBlobDestination(view, *features, "cold", blob, std::nullopt);
  ASSERT_TRUE(az) << az.error().message();
  EXPECT_EQ((*az)->Name(), "AzBlob-Strategy:cold");
  EXPECT_EQ((*az)->file_suffix(), "log.gz");
}

TEST(GraphArchiveDestination, LocalStoresTheArchiveItemsOfABatch) {
  model::testing::FakeRun run;
  fq::test::TempDir dir;
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  auto features = model::NewFeatures("archive");
  ASSERT_TRUE(features);
  // Left uncreated, so that its absence after the first push proves that nothing was written.
  const fs::path mount = fs::path(dir.path()) / "mnt";
  auto d = NewLocalDestination(ViewOf(run, factory), *features, "cold", mount.string(), {},
                               std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Name(), "Localstorage-Strategy:cold");
  ASSERT_TRUE((*d)->Start(Background()));

  model::PushOptions sync;
  // Synchronous mode lets the test look at the directory as soon as BatchPush returns.
  sync.SyncMode = true;
  // A batch without archives queues nothing.
  auto log = factory->CreateLogItem(Value(), std::string_view("a line"), {});
  // The batch holds plain pointers, and the items stay owned by the test's variables during the
  // push.
  std::vector<item::Item*> logs{log.get()};
  ASSERT_TRUE((*d)->BatchPush(logs, sync));
  EXPECT_FALSE(fs::exists(mount));

  // The arguments after the source are the archive's bytes, its metadata, its line count and its
  // path prefix. With an empty prefix the path is made from the view's tag and host name.
  auto archive = factory->CreateArchiveItem(Value(), "archive bytes", "{\"m\":1}", 3, "");
  // The log item goes along to show that it is skipped: two files result, both from the archive.
  std::vector<item::Item*> batch{log.get(), archive.get()};
  ASSERT_TRUE((*d)->BatchPush(batch, sync));
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(mount)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 2u) << "the archive and its metadata";
  // The metadata first: "_<uuid>.info.json" beside "<uuid>.log.gz".
  if (!files[0].filename().string().starts_with("_")) std::swap(files[0], files[1]);
  EXPECT_THAT(files[1].string(), HasSubstr("/prod/web-1/"));
  EXPECT_TRUE(files[1].string().ends_with(".log.gz"));
  // Removes the seven characters of ".log.gz" to get the bare id, which the metadata file must
  // share.
  EXPECT_EQ(files[0].filename().string(),
            "_" + files[1].filename().string().substr(0, files[1].filename().string().size() - 7) +
                ".info.json");
  const fq::Health h = (*d)->Health();
  EXPECT_NE(h.Metrics.Find("recent_upload_latency_avg_ms"), nullptr);
  EXPECT_TRUE((*d)->Stop(Background()));
}

// A unit some of whose archives could not be stored sends only those again: without an output
// buffer they are dropped, counted as the log lines they hold, and the stored ones are not.
TEST(GraphArchiveDestination, OnlyTheArchivesNotStoredAreCountedAsDropped) {
  model::testing::FakeRun run;
  fq::test::TempDir dir;
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  auto features = model::NewFeatures("archive");
  ASSERT_TRUE(features);
  auto d = NewLocalDestination(ViewOf(run, factory), *features, "cold",
                               (fs::path(dir.path()) / "mnt").string(), {}, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE((*d)->Start(Background()));
  model::PushOptions sync;
  sync.SyncMode = true;
  // The line counts 3 and 4 differ so that the dropped total identifies the archive: 4 means only
  // the refused one, 7 would mean both.
  auto stored = factory->CreateArchiveItem(Value(), "stored", "", 3, "");
  // A path prefix that climbs out of the mounted path is refused.
  auto refused = factory->CreateArchiveItem(Value(), "refused", "", 4, "../outside");
  std::vector<item::Item*> batch{stored.get(), refused.get()};
  // One refused archive makes the whole push return an error, even though the other one was
  // stored.
  EXPECT_FALSE((*d)->BatchPush(batch, sync));
  // Stopped before the log is read, so that a report made while stopping is counted too.
  EXPECT_TRUE((*d)->Stop(Background()));
  EXPECT_EQ(run.log.Count(" dropped "), 1u) << ::testing::PrintToString(run.log.Lines());
  EXPECT_TRUE(run.log.Has("dropped 4 lines since the last report (log: 4)"))
      << "the refused archive's lines are counted as log lines";
}

}  // namespace
}  // namespace fq::archive::graph
