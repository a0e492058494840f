// The upload manager on a fake clock with recording storage and backend clients: object names
// and presigned arguments, zstd bodies, retries every 10 s, the 4-hour drop, files waiting in
// the checkpoint for their destination, uploader versions, vanished files and abort-and-save.
// Direct uploads also go to s3rver through the real client.
#include "fq/compaction/server/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "compaction/fixtures.h"
#include "fakes/aws/s3rver.h"
#include "fq/codec/compress/stream.h"
#include "fq/compaction/server/checkpoint.h"
#include "fq/compaction/server/storage.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::compaction::server {
namespace {

namespace fs = std::filesystem;
using compaction::testing::Eventually;
using compaction::testing::kKey;
using compaction::testing::RecordingCheckpoint;
using ::testing::HasSubstr;
using ::testing::Not;

struct Put {
  std::string bucket, key, body;
};

// Stands in for the storage service. A failing call raises calls but leaves no entry in puts, so
// tests can tell attempts from stored objects.
class FakeS3 final : public stores::aws::uploader::Client {
 public:
  Result<void> Stop() override {
    stops++;
    return Ok();
  }
  Result<void> Upload(const Context&, const stores::aws::uploader::Input& in) override {
    calls++;
    // failures is a countdown: each failed call uses one up, so a value of 1000000 fails every
    // attempt a test can make.
    if (failures.load() > 0) {
      failures--;
      return Errorf("bucket unreachable");
    }
    // The stream is read to its end before the lock is taken, so Puts is not held up by a body
    // still being read.
    auto body = net::ReadAll(*in.Data);
    std::lock_guard lock(mu);
    puts.push_back({in.Bucket, in.Key, *body});
    return Ok();
  }
  // Returns a copy made under the lock, so a test can look through it while uploads go on.
  std::vector<Put> Puts() {
    std::lock_guard lock(mu);
    return puts;
  }
  std::atomic<int> calls{0}, failures{0}, stops{0};
  std::mutex mu;
  std::vector<Put> puts;
};

// Stands in for the backend: link requests are kept as kind?args, and uploads as the link, the
// announced size and the number of bytes actually read.
class FakeAdmin final : public test::ForwardingAdminClient {
 public:
  Result<std::string> GetPreSignedURL(const Context&, std::string_view kind,
                                      std::string_view args) override {
    std::lock_guard lock(mu);
    requests.push_back(std::string(kind) + "?" + std::string(args));
    return std::string("https://links.example/put");
  }
  Result<void> PresignedUploadFromReader(const Context&, std::istream& reader, int64_t size,
                                         std::string_view, std::string_view link) override {
    std::string body((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mu);
    uploads.push_back(std::string(link) + " " + std::to_string(size) + " " +
                      std::to_string(body.size()));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> requests, uploads;
};

// The default name has to match the one File builds into DestKey, or the file and its destination
// would have different keys. Both credentials are set because CreateS3Uploader refuses a
// destination without them.
Destination Bucket(std::string name = "s3") {
  Destination d;
  d.name = std::move(name);
  d.data_type = "ArchiveLogPayload";
  d.bucket = "bkt";
  d.aws_key_id = "AK";
  d.aws_secret_key = "SK";
  return d;
}

// The destination path is normalised before the file name and .zst are added: doubled slashes
// collapse, a trailing one adds nothing, and a/./b/../c becomes a/c. An empty path leaves the bare
// name, without a leading slash.
TEST(UploadNames, ObjectNamesAndPresignedArguments) {
  EXPECT_EQ(ObjectName("logs//x/", "/data/123.avro"), "logs/x/123.avro.zst");
  EXPECT_EQ(ObjectName("", "/data/123.avro"), "123.avro.zst");
  EXPECT_EQ(ObjectName("a/./b/../c", "/data/1.avro"), "a/c/1.avro.zst");
  // Placeholders are filled first and values are percent-encoded, so the slashes inside key become
  // %2F while the = and & between arguments stay as they are.
  EXPECT_EQ(PresignedArgs("size={size}&key=a/b/{file_name}", 900, "/data/123.avro"),
            "size=900&key=a%2Fb%2F123.avro.zst");
  // Without placeholders the size and file go unused. A space becomes %20, not a plus sign.
  EXPECT_EQ(PresignedArgs("k=a b;c,d?e", 1, "/x.avro"), "k=a%20b%3Bc%2Cd%3Fe");
}

// Clearing the key id while the secret stays is enough for a refusal, and it comes when the
// uploader is created, before any upload is tried.
TEST(CreateS3Uploader, RefusesADestinationWithoutCredentials) {
  Destination d = Bucket();
  d.aws_key_id.clear();
  auto up = CreateS3Uploader(d);
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(), HasSubstr("has no credentials"));
}

class Uploads : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because a test may first have to fill the
  // checkpoint that the manager reads when it starts.
  void Make() {
    mgr = DefaultUploadManager::New(
        checkpoint,
        [this](const Destination& d) -> Result<std::shared_ptr<stores::aws::uploader::Client>> {
          // Notes each uploader the manager asks for. They all share one FakeS3, so created tells
          // how many were made and s3 shows every put together.
          created.push_back(d.bucket);
          return s3;
        },
        [this](const std::string&) -> Result<std::shared_ptr<model::AdminClient>> {
          return admin;
        },
        log.logger, std::make_shared<model::NoOpHealthManagerImpl>(),
        {.clock = &clock, .ratios = &ratios});
    EXPECT_TRUE(mgr->Start(Background()));
    // The clock must not move before the ticker is armed, or an advance could pass without
    // bringing a retry.
    ASSERT_TRUE(clock.WaitForArmed(1));  // the retry ticker
  }
  void TearDown() override {
    // Stops before the log is scanned, so the lines written while stopping are checked for the key
    // as well. mgr is null if a test ended before Make.
    if (mgr) (void)mgr->Stop(Context());
    // Destination keys and file items hold the agent's API key: no line shows it in clear.
    for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr(kKey)));
  }
  // Writes a real file and describes it the way the storage manager would. CreationTime comes from
  // the fake clock, which the age limit is measured against, and RawDataLen is a fixed 100
  // whatever the content's length.
  FileItem File(const std::string& name, std::string dest_path = "logs/x/",
                std::string content = "avro bytes avro bytes avro bytes") {
    test::WriteFile(dir.Path(name), content);
    FileItem f;
    f.APIKey = std::string(kKey);
    f.FilePath = dir.Path(name);
    f.CreationTime = clock.Now();
    f.DestKey = DestinationKey("org", kKey, "s3");
    f.DestPath = std::move(dest_path);
    f.RawDataLen = 100;
    return f;
  }
  UploadItem Item(const FileItem& f, Destination d = Bucket(), int64_t version = 1) {
    return UploadItem{version, f.DestKey, std::move(d), f};
  }
  // Advances the clock by the retry interval and waits until the manager took its retries.
  void RetryTick() {
    // Taken before the advance, so a tick that is handled at once is still seen as new.
    const size_t before = ticks();
    clock.Advance(kUploadRetryInterval);
    ASSERT_TRUE(Eventually([&] { return ticks() > before; }));
  }
  size_t ticks() { return log.Count("compactor: retry tick"); }

  test::CaptureLogger log{{.trace = true}};
  FakeClock clock;
  CompressionRatios ratios;
  test::TempDir dir{"compact-upload"};
  std::shared_ptr<RecordingCheckpoint> checkpoint = std::make_shared<RecordingCheckpoint>();
  std::shared_ptr<FakeS3> s3 = std::make_shared<FakeS3>();
  std::shared_ptr<FakeAdmin> admin = std::make_shared<FakeAdmin>();
  std::vector<std::string> created;
  // Declared last and so destroyed first, because it holds plain pointers to clock and ratios and
  // its callbacks capture the fixture.
  std::shared_ptr<DefaultUploadManager> mgr;
};

TEST_F(Uploads, ADirectUploadSendsTheZstdFileAndForgetsIt) {
  Make();
  const FileItem f = File("123.avro");
  mgr->Upload(Item(f));
  // The local file goes away after the upload has succeeded, so once it is gone the put is already
  // recorded.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(f.FilePath); }));
  const auto puts = s3->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bucket, "bkt");
  EXPECT_EQ(puts[0].key, "logs/x/123.avro.zst");
  auto plain = codec::compress::ZstdDecompress(puts[0].body, 1 << 20);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "avro bytes avro bytes avro bytes");
  // Removing the file and removing its checkpoint entry are separate steps, so each is waited for
  // on its own.
  ASSERT_TRUE(Eventually([&] { return checkpoint->Removes().size() == 1; }));
  EXPECT_EQ(checkpoint->Removes()[0][0].FilePath, f.FilePath);
  // A finished upload teaches the ratio of its destination key, which the storage manager uses to
  // estimate compressed sizes. With 100 raw bytes the body would have to be 5 bytes long to give
  // the default of 20 again.
  EXPECT_NE(ratios.GetCompressionRatio(f.DestKey), kDefaultCompressionRatio);
  EXPECT_EQ(mgr->GetStats()["compactor_upload_queue_size"], 0);
}

TEST_F(Uploads, APresignedUploadAsksTheBackendForTheAgentsLink) {
  Make();
  Destination d;
  d.name = "fq-archive";
  d.data_type = "ArchiveLogPayload";
  // The dataset type sends this destination through the backend instead of a bucket, and becomes
  // the kind of the link request. No credentials are needed on the destination.
  d.fq_presigned_dataset_type = "archive";
  // For a presigned destination DestPath is a template for the request's arguments, not an object
  // path.
  FileItem f = File("9.avro", "size={size}&key=a/b/{file_name}&duration=30m0s");
  // File built the key for the name s3, so it is replaced to match this destination's name.
  f.DestKey = DestinationKey("org", kKey, "fq-archive");
  mgr->Upload(UploadItem{1, f.DestKey, d, f});
  ASSERT_TRUE(Eventually([&] { return !fs::exists(f.FilePath); }));
  std::lock_guard lock(admin->mu);
  ASSERT_EQ(admin->requests.size(), 1u);
  // The size varies with the compression, so any digits are accepted; duration has no placeholder
  // and passes through unchanged.
  EXPECT_THAT(admin->requests[0], ::testing::MatchesRegex(
                                      "archive\\?size=[0-9]+&key=a%2Fb%2F9\\.avro\\.zst&"
                                      "duration=30m0s"));
  ASSERT_EQ(admin->uploads.size(), 1u);
  EXPECT_THAT(admin->uploads[0], HasSubstr("https://links.example/put "));
}

// The first attempt is made at once and later ones on the retry ticker. A failed file keeps its
// place and its local copy until it succeeds or is found too old at a retry.
TEST_F(Uploads, FailuresAreRetriedEveryTenSecondsThenDroppedAfterFourHours) {
  Make();
  s3->failures = 1000000;
  const FileItem f = File("old.avro");
  mgr->Upload(Item(f));
  // Waits for the log line and not for the call count: calls goes up while the attempt is still
  // running, and a tick at that moment would not find the file waiting.
  ASSERT_TRUE(Eventually([&] { return log.Count("waits for the next retry") == 1; }));
  EXPECT_EQ(s3->calls.load(), 1);
  RetryTick();
  ASSERT_TRUE(Eventually([&] { return log.Count("waits for the next retry") == 2; }));
  EXPECT_EQ(s3->calls.load(), 2);
  // Each failed attempt counts as an error, so one file that failed twice gives 2.
  EXPECT_EQ(mgr->Health().Metrics["error_rate"].WidenSigned(), 2);
  // A retry more than 4 hours after the file's creation drops it (the file may be in flight at
  // one tick, so a few more are given).
  clock.Advance(std::chrono::hours(4));
  // Each round ends when the file is gone or has failed once more, so the next tick finds it
  // waiting again.
  for (int i = 0; i < 10 && fs::exists(f.FilePath); ++i) {
    const size_t waiting = log.Count("waits for the next retry");
    RetryTick();
    ASSERT_TRUE(Eventually([&] {
      return !fs::exists(f.FilePath) || log.Count("waits for the next retry") > waiting;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return !fs::exists(f.FilePath); }));
  EXPECT_TRUE(log.Has("compactor: Drop old file, age: 24"));
  // A dropped file also leaves the checkpoint, or a restart would bring it back.
  ASSERT_TRUE(Eventually([&] { return !checkpoint->Removes().empty(); }));
  EXPECT_EQ(mgr->GetStats()["compactor_upload_queue_size"], 0);
  ASSERT_TRUE(mgr->Stop(Context()));
  // A dropped file is not listed again at stop.
  for (const auto& add : checkpoint->Adds()) EXPECT_TRUE(add.empty());
}

// A file from the checkpoint is 10 hours old here, well past the 4-hour limit, yet it must not be
// dropped before it has had a try: its age may come from the time the compactor was down.
TEST_F(Uploads, CheckpointedFilesWaitForTheirDestinationAndGetOneAttemptHoweverOld) {
  FileItem f = File("kept.avro");
  f.CreationTime = clock.Now() - std::chrono::hours(10);
  // Set before Make, because the manager takes over the last checkpoint when it starts.
  checkpoint->last = {f};
  Make();
  RetryTick();
  // A listed file carries its destination key but no settings, so a retry tick has no uploader for
  // it and leaves it waiting.
  EXPECT_EQ(s3->calls.load(), 0);
  EXPECT_TRUE(log.Has("1 uploads from checkpoint are waiting for destination"));
  // The storage manager announces the destination: the waiting file goes up.
  mgr->Upload(UploadItem{1, f.DestKey, Bucket(), std::nullopt});
  // The announcement had no file of its own; it supplied the settings that the waiting file was
  // missing.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(f.FilePath); }));
  EXPECT_EQ(s3->Puts().at(0).key, "logs/x/kept.avro.zst");
}

// One uploader is kept per destination key. A higher version replaces it and a lower one uses what
// is stored, so requests that arrive late cannot bring old settings back.
TEST_F(Uploads, UploaderVersionsDecideWhichDestinationApplies) {
  Make();
  Destination v2 = Bucket();
  v2.bucket = "bkt-v2";
  mgr->Upload(Item(File("a.avro"), v2, 2));
  // Each upload is waited for before the next is handed over, so the puts have a known order.
  ASSERT_TRUE(Eventually([&] { return s3->Puts().size() == 1; }));
  mgr->Upload(Item(File("b.avro"), Bucket(), 1));  // older settings: the stored uploader's bucket
  ASSERT_TRUE(Eventually([&] { return s3->Puts().size() == 2; }));
  EXPECT_EQ(s3->Puts()[1].bucket, "bkt-v2");
  Destination v3 = Bucket();
  v3.bucket = "bkt-v3";
  mgr->Upload(Item(File("c.avro"), v3, 3));
  ASSERT_TRUE(Eventually([&] { return s3->Puts().size() == 3; }));
  EXPECT_EQ(s3->Puts()[2].bucket, "bkt-v3");
  // The item at version 1 appears in neither place: it caused no uploader to be made.
  EXPECT_EQ(created, (std::vector<std::string>{"bkt-v2", "bkt-v3"}));
}

// A file missing from disk has nothing left to send, so it is treated as finished: its checkpoint
// entry is removed, the queue empties, and neither an attempt nor an error is counted.
TEST_F(Uploads, AVanishedFileIsNotAnError) {
  Make();
  FileItem f = File("gone.avro");
  fs::remove(f.FilePath);
  mgr->Upload(Item(f));
  ASSERT_TRUE(Eventually([&] { return checkpoint->Removes().size() == 1; }));
  EXPECT_EQ(mgr->Health().Metrics["error_rate"].WidenSigned(), 0);
  EXPECT_EQ(s3->calls.load(), 0);
  EXPECT_EQ(mgr->GetStats()["compactor_upload_queue_size"], 0);
}

TEST_F(Uploads, StopListsUnfinishedUploadsInTheCheckpoint) {
  Make();
  s3->failures = 1000000;
  const FileItem f = File("retry.avro");
  mgr->Upload(Item(f));
  // Stop may find the file in its attempt or already waiting for the next one; in both cases it
  // must be listed and stay on disk for the next start.
  ASSERT_TRUE(Eventually([&] { return s3->calls.load() == 1; }));
  ASSERT_TRUE(mgr->Stop(Context()));
  const auto adds = checkpoint->Adds();
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(adds[0].size(), 1u);
  EXPECT_EQ(adds[0][0].FilePath, f.FilePath);
  EXPECT_TRUE(fs::exists(f.FilePath));
  // Stopping the manager also stops the uploader it created, and does so once.
  EXPECT_EQ(s3->stops.load(), 1);
  EXPECT_TRUE(
      log.Has("compactor: Stopping s3 uploader org-3fa9e1c0-xxxx-xxxx-xxxx-xxxxxxxxxxxx-s3"));
}

// A file the storage manager closed for upload, from an agent that asks for no confirmation, is
// listed in the checkpoint before the upload manager has it: a compactor that ends before the
// upload finds it after its restart, uploads it once and forgets it.
TEST(CompactorRestart, AFileClosedForUploadIsUploadedOnceAfterARestartBeforeTheUpload) {
  // Two lives of the compactor share one folder, and the checkpoint in it is the way the second
  // learns about the file.
  test::CaptureLogger log;
  FakeClock clock;
  CompressionRatios ratios;
  test::TempDir dir("compact-restart");
  const std::string folder = dir.path().string();
  Destination d = Bucket();
  d.flush_interval_seconds = 0;
  d.flush_bytes_limit = 1 << 30;
  // With data, the request fills a file; without, it just announces the destination, which is what
  // a waiting file needs after a restart.
  auto request = [&](bool with_data) {
    StorageItem item{"org", std::string(kKey), 1, {}};
    if (with_data) {
      DestinationData data{d, std::map<std::string, DestinationPathData>{}};
      (*data.pathDataMap)["logs/x/"] = DestinationPathData{100, compaction::testing::Payloads(0, 10)};
      item.storageData.push_back(std::move(data));
    }
    item.storageData.push_back(DestinationData{d, std::nullopt});
    return item;  // no receipt: the request asked for no confirmation
  };

  // The first run closes the file and hands it over; the upload never happens.
  std::string file;
  {
    auto checkpoint = CheckpointHandler::New(folder, log.logger);
    EXPECT_TRUE(checkpoint->Start(Background()));
    // Accepts files and never uploads or deletes them, as if the compactor ended before the upload
    // manager acted.
    auto never = std::make_shared<compaction::testing::RecordingUploads>();
    auto storage = DefaultStorageManager::New(folder, checkpoint, never, log.logger, nullptr,
                                              {.clock = &clock, .ratios = &ratios});
    EXPECT_TRUE(storage->Start(Background()));
    storage->AddCompactData(request(true));
    std::optional<UploadItem> handed;
    ASSERT_TRUE(Eventually([&] {
      // Moves time on with each poll, so the file passes the grace without the test having to know
      // when the storage task is ready. Items without a file are skipped.
      clock.Advance(std::chrono::seconds(1));
      while (auto i = never->items.TryReceive()) {
        if (i->uploadFile) handed = *i;
      }
      return handed.has_value();
    }));
    file = handed->uploadFile->FilePath;
    // What a crash now would leave: the checkpoint on disk lists the file at its closed size.
    auto listed = DecodeFileItems(test::ReadFile(checkpoint->checkpoint_path()));
    // Read straight from disk while everything still runs: the entry must be there by the time the
    // file is handed over, not just after an orderly stop.
    ASSERT_TRUE(listed) << listed.error().message() << ::testing::PrintToString(log.Lines());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].FilePath, file);
    EXPECT_EQ((*listed)[0].LastCheckpointSize, static_cast<int64_t>(fs::file_size(file)));
    // Storage stops first because it still writes to the checkpoint while closing its files.
    ASSERT_TRUE(storage->Stop(Context()));
    ASSERT_TRUE(checkpoint->Stop(Context()));
  }

  // A restart from the folder keeps the file, and uploads it once its destination comes.
  auto s3 = std::make_shared<FakeS3>();
  // Starts the parts in the order they depend on each other: the upload manager reads the last
  // checkpoint and the storage manager hands files to both. They stop in the reverse order, so
  // none loses a part it still uses.
  auto run = [&](auto&& body) {
    auto checkpoint = CheckpointHandler::New(folder, log.logger);
    EXPECT_TRUE(checkpoint->Start(Background()));
    auto uploads = DefaultUploadManager::New(
        checkpoint,
        [&](const Destination&) -> Result<std::shared_ptr<stores::aws::uploader::Client>> {
          return s3;
        },
        nullptr, log.logger, nullptr, {.clock = &clock, .ratios = &ratios});
    EXPECT_TRUE(uploads->Start(Background()));
    auto storage = DefaultStorageManager::New(folder, checkpoint, uploads, log.logger, nullptr,
                                              {.clock = &clock, .ratios = &ratios});
    EXPECT_TRUE(storage->Start(Background()));
    body(*checkpoint, *storage);
    ASSERT_TRUE(storage->Stop(Context()));
    ASSERT_TRUE(uploads->Stop(Context()));
    ASSERT_TRUE(checkpoint->Stop(Context()));
  };
  run([&](CheckpointHandler& checkpoint, DefaultStorageManager& storage) {
    ASSERT_EQ(checkpoint.GetLastCheckpoint().size(), 1u);
    ASSERT_TRUE(fs::exists(file));
    // Brings the destination without new data, so the upload that follows can be of the kept file
    // alone.
    storage.AddCompactData(request(false));
    ASSERT_TRUE(Eventually([&] { return !fs::exists(file); }))
        << ::testing::PrintToString(log.Lines());
    // The checkpoint file itself disappears when its last entry is removed.
    ASSERT_TRUE(Eventually([&] { return !fs::exists(checkpoint.checkpoint_path()); }));
  });
  ASSERT_EQ(s3->Puts().size(), 1u);
  EXPECT_EQ(s3->Puts()[0].key, "logs/x/" + fs::path(file).filename().string() + ".zst");
  // The next start finds nothing left to upload.
  run([&](CheckpointHandler& checkpoint, DefaultStorageManager& storage) {
    EXPECT_TRUE(checkpoint.GetLastCheckpoint().empty());
    storage.AddCompactData(request(false));
  });
  // The destination was announced again in this run, so a leftover entry would have been uploaded
  // a second time and raised the count.
  EXPECT_EQ(s3->calls.load(), 1);
}

TEST(UploadsToS3rver, ObjectsDecodeWithTheZstdTool) {
  FQ_REQUIRE_PEER(std::string(test::aws::S3rver::Installed() ? "s3rver" : ""), "the s3rver package");
  const std::string zstd = test::FindProgram("zstd");
  FQ_REQUIRE_PEER(zstd, "the zstd program");
  test::aws::S3rver server;
  ASSERT_TRUE(server.Start({"archive"}));
  test::CaptureLogger log;
  test::TempDir dir("compact-s3rver");
  auto checkpoint = std::make_shared<RecordingCheckpoint>();
  // Uses the real uploader factory and default options, so this manager runs without the fake
  // clock.
  auto mgr = DefaultUploadManager::New(checkpoint, CreateS3Uploader, nullptr, log.logger, nullptr,
                                       {});
  EXPECT_TRUE(mgr->Start(Background()));
  Destination d;
  d.name = "s3";
  d.data_type = "ArchiveLogPayload";
  d.bucket = "archive";
  d.region = "us-east-1";
  d.aws_key_id = test::aws::kS3rverKey;
  d.aws_secret_key = test::aws::kS3rverKey;
  d.endpoint = server.URL();
  // Path style puts the bucket into the URL's path, which is why the request is looked up below
  // under /archive/.
  d.s3_force_path_style = true;
  test::WriteFile(dir.Path("123.avro"), std::string(5000, 'a') + "tail");
  FileItem f;
  f.APIKey = std::string(kKey);
  f.FilePath = dir.Path("123.avro");
  // Taken from the system clock, as the manager has no fake one here; a time from long ago could
  // count as too old.
  f.CreationTime = std::chrono::system_clock::now();
  f.DestKey = DestinationKey("org", kKey, "s3");
  // The doubled slash checks that the normalised name is what goes over the wire.
  f.DestPath = "logs//x/";
  mgr->Upload(UploadItem{1, f.DestKey, d, f});
  ASSERT_TRUE(Eventually([&] { return !fs::exists(f.FilePath); })) << ::testing::PrintToString(log.Lines());
  ASSERT_TRUE(mgr->Stop(Context()));
  const auto puts = server.proxy().Requests();
  std::string body;
  for (const auto& r : puts) {
    // If the upload was sent more than once, the last matching body is kept.
    if (r.method == "PUT" && r.path.find("/archive/logs/x/123.avro.zst") != std::string::npos) body = r.body;
  }
  ASSERT_FALSE(body.empty());
  test::WriteFile(dir.Path("o.zst"), body);
  // Decompresses to standard output without messages, so the captured output is exactly the file's
  // content. Using the separate program shows that the body is a standard zstd frame, not just one
  // our own decoder accepts.
  auto d2 = test::RunShell(zstd + " -q -d -c " + dir.Path("o.zst"));
  ASSERT_EQ(d2.exit_code, 0) << d2.output;
  EXPECT_EQ(d2.output, std::string(5000, 'a') + "tail");
}

}  // namespace
}  // namespace fq::compaction::server
