// The archive pushers: names and construction errors, batches without archives, the local
// pusher's writes, health and stop, and the S3 pusher against s3rver with an output buffer
// that keeps a batch and its staged file while the store is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/aws/s3rver.h"
#include "fq/archive/azblob/pusher.h"
#include "fq/archive/local/pusher.h"
#include "fq/archive/s3/pusher.h"
#include "fq/archive/s3stream/pusher.h"
#include "fq/stores/aws/s3/client.h"
#include "model/fake_run.h"
#include "stores/aws_support.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/started.h"
#include "support/temp_dir.h"

namespace fq::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using ::fq::test::Eventually;

output::StreamerView RuntimeOf(model::testing::FakeRun& run, std::string mode = "standalone") {
  output::StreamerView rt;
  rt.logger = run.log.logger;
  rt.health_manager = run.health;
  rt.tag = "prod";
  rt.host_name = "web-1";
  rt.agent_mode = std::move(mode);
  rt.clock = &run.clock;
  return rt;
}

model::Features ArchiveFeatures() {
  auto f = model::NewFeaturesV3("archive");
  EXPECT_TRUE(f) << f.error().message();
  return *f;
}

model::Observations Batch(std::vector<model::Observation> obs, bool sync = true) {
  model::Observations b;
  auto g = std::make_shared<model::ObservationGroup>();
  for (auto& o : obs) g->Observations.push_back(std::make_shared<model::Observation>(std::move(o)));
  b.Groups.push_back(g);
  b.PushOptions.SyncMode = sync;
  return b;
}

model::Observation ArchiveObs(std::string bytes, std::string file = "") {
  model::Observation o;
  o.IsArchive = true;
  o.Bytes.assign(bytes.begin(), bytes.end());
  o.FilePath = std::move(file);
  o.LineCount = 2;
  return o;
}

std::vector<fs::path> FilesBelow(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

TEST(ArchivePushers, NamesAndConstructionErrors) {
  model::testing::FakeRun run;
  auto rt = RuntimeOf(run);
  model::S3DestinationConf conf;
  conf.Cloud = "minio";
  conf.Bucket = "b";
  conf.Region = "us-east-1";
  conf.Endpoint = "http://127.0.0.1:1";
  auto minio = test::Started(s3::NewPusher(rt, ArchiveFeatures(), "cold", "prod", conf, {}));
  ASSERT_TRUE(minio) << minio.error().message();
  EXPECT_EQ((*minio)->Name(), "MINIO-Pusher:cold");
  EXPECT_EQ((*minio)->archive_pusher().file_suffix(), "log.gz");
  EXPECT_EQ(s3::StreamerName("minio"), "Minio");
  EXPECT_TRUE(run.health->Reporters().contains("MINIO-Pusher:cold"));
  EXPECT_TRUE((*minio)->Stop(Background()));

  conf.Cloud = "azure";
  auto azure = test::Started(s3::NewPusher(rt, ArchiveFeatures(), "cold", "prod", conf, {}));
  ASSERT_FALSE(azure);
  EXPECT_EQ(azure.error().message(), "cloud provider: azure not supported by s3 compatible pusher");

  azblob::DestinationConf blob;
  blob.AccountName = "acct";
  blob.AccountKey = "not base64!";
  auto bad = test::Started(azblob::NewPusher(rt, ArchiveFeatures(), "az1", blob));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to initialize azure blob client, err: "));
  blob.AccountKey = "a2V5";
  auto az = test::Started(azblob::NewPusher(rt, ArchiveFeatures(), "az1", blob));
  ASSERT_TRUE(az) << az.error().message();
  EXPECT_EQ((*az)->Name(), "Azblob-Pusher:az1");
  EXPECT_TRUE((*az)->Stop(Background()));
}

TEST(ArchivePushers, LocalPusherWritesHealthAndStop) {
  model::testing::FakeRun run;
  fq::test::TempDir dir;
  auto p = test::Started(local::NewPusher(RuntimeOf(run), ArchiveFeatures(), "disk", "prod",
                                          (fs::path(dir.path()) / "mnt").string(), {}));
  ASSERT_TRUE(p) << p.error().message();
  auto h = (*p)->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics["running"].AsBool(), true);
  EXPECT_EQ(h.Metrics["recent_upload_latency_avg_ms"].AsFloat64().value_or(-1), 0.0);

  // Nothing to store: no archive records, or archive records without bytes or a file.
  model::Observation plain;
  plain.Bytes = {'x'};
  ASSERT_TRUE((*p)->BatchPush(Batch({plain, ArchiveObs("")})));
  EXPECT_TRUE(FilesBelow(fs::path(dir.path()) / "mnt").empty());

  ASSERT_TRUE((*p)->BatchPush(Batch({ArchiveObs("archive-bytes")})));
  const auto files = FilesBelow(fs::path(dir.path()) / "mnt");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].string(), HasSubstr("/prod/web-1/"));
  EXPECT_TRUE(files[0].string().ends_with(".log.gz"));

  // A pusher whose features leave archives out takes none.
  model::testing::FakeRun run2;
  auto metrics_only =
      test::Started(local::NewPusher(RuntimeOf(run2), *model::NewFeaturesV3("metric"), "m", "prod",
                                     (fs::path(dir.path()) / "other").string(), {}));
  ASSERT_TRUE(metrics_only);
  ASSERT_TRUE((*metrics_only)->BatchPush(Batch({ArchiveObs("x")})));
  EXPECT_TRUE(FilesBelow(fs::path(dir.path()) / "other").empty());
  EXPECT_TRUE((*metrics_only)->Stop(Background()));

  // The queued send takes archive lists only; an empty one stores nothing.
  auto& inner = **p;
  auto wrong = inner.QueuedSend()(Background(), *output::MakePayload(std::string("x")));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error->message(),
              HasSubstr("LocalStorage-Pusher:disk postArchives expects data to be of type "
                        "([]types.ArchiveData) but found std::"));
  struct NoData final : output::Payload {
    const std::type_info& Type() const override { return typeid(void); }
  };
  auto none = inner.QueuedSend()(Background(), NoData());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error->message(), "LocalStorage-Pusher:disk postArchives is called with nil data");
  auto empty = inner.QueuedSend()(Background(), *output::MakePayload(ArchiveList{}));
  ASSERT_TRUE(empty.ok()) << empty.error->message();
  EXPECT_FALSE(empty.stats.has_value());
  EXPECT_EQ(FilesBelow(fs::path(dir.path()) / "mnt").size(), 1u);

  ASSERT_TRUE((*p)->Stop(Background()));
  EXPECT_TRUE((*p)->Stop(Background())) << "a second stop does nothing";
  EXPECT_FALSE(run.health->Reporters().contains("LocalStorage-Pusher:disk"));
  EXPECT_EQ((*p)->Health().Metrics["running"].AsBool(), false);
  EXPECT_TRUE(run.log.Has("LocalStorage-Pusher:disk stopped"));
}

TEST(ArchivePushers, WithoutAnOutputBufferAFailedBatchDropsItsStagedFiles) {
  model::testing::FakeRun run;
  fq::test::TempDir dir;
  // The mount is a file: every write fails.
  const fs::path mount = fs::path(dir.path()) / "not-a-folder";
  std::ofstream(mount) << "x";
  const fs::path staged = fs::path(dir.path()) / "a.avro";
  std::ofstream(staged) << "avro";
  auto p = test::Started(
      local::NewPusher(RuntimeOf(run), ArchiveFeatures(), "disk", "prod", mount.string(), {}));
  ASSERT_TRUE(p);
  auto pushed = (*p)->BatchPush(Batch({ArchiveObs("", staged.string())}));
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().message(), HasSubstr("cannot be created by localstorage pusher"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE((*p)->Stop(Background()));
}

TEST(ArchivePushers, ArchiveListsSurviveTheOutputBuffer) {
  model::ArchiveData a;
  a.RawData = {'\n', '1', '\0'};
  a.RawDataFile = "/tmp/x.avro";
  a.Metadata = {'{', '}'};
  a.LineCount = 42;
  a.PathPrefix = "{YEAR}/\n/";
  auto encoded = EncodeArchiveList({a, model::ArchiveData{}});
  ASSERT_TRUE(encoded);
  auto decoded = DecodeArchiveList(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].RawData, a.RawData);
  EXPECT_EQ((*decoded)[0].RawDataFile, a.RawDataFile);
  EXPECT_EQ((*decoded)[0].Metadata, a.Metadata);
  EXPECT_EQ((*decoded)[0].LineCount, 42);
  EXPECT_EQ((*decoded)[0].PathPrefix, a.PathPrefix);
  for (const std::string& bad :
       {encoded->substr(0, encoded->size() - 1), std::string("x\n"), std::string("99\nab")}) {
    EXPECT_FALSE(DecodeArchiveList(bad)) << bad;
  }
}

// An upload client that stores nothing and counts its stops.
class IdleRepo final : public s3::UploadRepository {
 public:
  Result<void> Stop() override {
    ++stops;
    return Ok();
  }
  Result<void> Upload(const Context&, const stores::aws::uploader::Input&) override { return Ok(); }
  std::atomic<int> stops{0};
};

// Built, an archive pusher has started nothing: a batch is refused until Start instead of
// waiting in a queue no worker reads. A second Start does nothing and a stopped pusher does not
// start again; one that never started still releases its client when it stops.
TEST(ArchivePushers, APusherStartsOnceAndRefusesBatchesBeforeItStarts) {
  model::testing::FakeRun run;
  fq::test::TempDir dir;
  std::vector<std::shared_ptr<IdleRepo>> repos;
  auto stream = [&](std::string name) -> Result<std::shared_ptr<model::StoppablePusher>> {
    s3stream::Settings settings;
    settings.conf.Bucket = "stream";
    auto made = s3stream::NewPusher(
        RuntimeOf(run), *model::NewFeaturesV3("log"), name, settings, {},
        [&](stores::aws::Settings) -> Result<std::shared_ptr<s3::UploadRepository>> {
          repos.push_back(std::make_shared<IdleRepo>());
          return repos.back();
        });
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<model::StoppablePusher>(std::move(*made));
  };
  auto disk = [&](std::string name) -> Result<std::shared_ptr<model::StoppablePusher>> {
    auto made = local::NewPusher(RuntimeOf(run), ArchiveFeatures(), name, "prod",
                                 (fs::path(dir.path()) / name).string(), {});
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<model::StoppablePusher>(std::move(*made));
  };
  const struct {
    std::string name;
    std::function<Result<std::shared_ptr<model::StoppablePusher>>()> make;
    model::Observation obs;
  } cases[] = {
      {"LocalStorage-Pusher:disk", [&] { return disk("disk"); }, ArchiveObs("x")},
      {"S3-Streamer-Pusher:logs", [&] { return stream("logs"); }, ArchiveObs("line")},
  };
  for (const auto& c : cases) {
    auto made = c.make();
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    auto& p = **made;
    ASSERT_EQ(p.Name(), c.name);
    auto early = p.BatchPush(Batch({c.obs}));
    ASSERT_FALSE(early) << c.name;
    EXPECT_EQ(early.error().message(), c.name + " is not running so cannot process BatchPush");
    ASSERT_TRUE(p.Start(Background())) << c.name;
    EXPECT_TRUE(p.Start(Background())) << c.name << ": a second start does nothing";
    EXPECT_TRUE(p.BatchPush(Batch({c.obs}))) << c.name;
    ASSERT_TRUE(p.Stop(Background())) << c.name;
    auto again = p.Start(Background());
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), c.name + " was stopped and does not start again");
  }
  // Never started.
  ASSERT_EQ(repos.size(), 1u);
  auto idle = stream("idle");
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE((*idle)->Stop(Background()));
  EXPECT_TRUE((*idle)->Stop(Background()));
  EXPECT_EQ(repos.back()->stops.load(), 1) << "the client is released once";
  auto never = disk("never");
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_TRUE((*never)->Stop(Background()));
  EXPECT_TRUE(run.health->Reporters().empty()) << "nothing is left in the health report";
}

// The S3 upload client behind a switch: while `down`, every upload fails as an unreachable
// store would.
class SwitchedRepo final : public s3::UploadRepository {
 public:
  explicit SwitchedRepo(std::shared_ptr<s3::UploadRepository> inner) : inner_(std::move(inner)) {}
  Result<void> Stop() override { return inner_->Stop(); }
  Result<void> Upload(const Context& ctx, const stores::aws::uploader::Input& in) override {
    ++attempts;
    if (down.load()) return Error("dial tcp: connection refused");
    return inner_->Upload(ctx, in);
  }
  std::atomic<bool> down{false};
  std::atomic<int> attempts{0};

 private:
  std::shared_ptr<s3::UploadRepository> inner_;
};

TEST(ArchivePushers, S3BatchWaitsInTheOutputBufferWhileTheStoreIsDown) {
  using fq::test::aws::S3rver;
  FQ_REQUIRE_PEER(std::string(S3rver::Installed() ? "s3rver" : ""), "the s3rver package");
  S3rver server;
  ASSERT_TRUE(server.Start({"archives"}));
  model::testing::FakeRun run;
  fq::test::TempDir dir;
  const fs::path staged = fs::path(dir.path()) / "staged.avro";
  std::ofstream(staged) << "avro-bytes-31c9";

  model::S3DestinationConf conf;
  conf.Cloud = "minio";
  conf.Bucket = "archives";
  conf.Region = "us-east-1";
  conf.Endpoint = server.URL();
  conf.AWSKeyID = conf.AWSSecretKey = fq::test::aws::kS3rverKey;
  conf.Encoding = "avro";
  conf.Compression = "uncompressed";
  stores::aws::Settings settings;
  settings.ForcePathStyle = true;
  settings.Base.logger = run.log.logger;
  settings.Base.getenv = stores::test::FakeEnv();
  std::shared_ptr<SwitchedRepo> repo;
  s3::PusherOptions options;
  options.output_buffer =
      output::outputbuffer::Config{(fs::path(dir.path()) / "buffer").string(), 1h, 0};
  options.create_upload_repo =
      [&](stores::aws::Settings s) -> Result<std::shared_ptr<s3::UploadRepository>> {
    auto c = stores::aws::uploader::DefaultClient::NewClient(
        {stores::aws::uploader::WithSessionSettings(std::move(s))});
    if (!c) return std::unexpected(c.error());
    repo = std::make_shared<SwitchedRepo>(*c);
    return repo;
  };
  auto p = test::Started(
      s3::NewPusher(RuntimeOf(run), ArchiveFeatures(), "cold", "prod", conf, settings, options));
  ASSERT_TRUE(p) << p.error().message();
  repo->down = true;
  ASSERT_TRUE((*p)->BatchPush(Batch({ArchiveObs("", staged.string())}, /*sync=*/false)));
  auto& streamer = (*p)->archive_pusher().streamer();
  ASSERT_TRUE(Eventually([&] {
    return streamer.Health()
               .Metrics["outputbuffer.success.count.five_minutes"]
               .AsFloat64()
               .value_or(0) >= 1;
  }));
  EXPECT_TRUE(fs::exists(staged)) << "the staged file waits with its item";

  repo->down = false;
  auto s3c = stores::aws::s3::Client::NewClient({stores::aws::s3::WithSessionSettings([&] {
    auto s = settings;
    model::S3Endpoint ep;
    ep.AccessKeyID = ep.SecretAccessKey = fq::test::aws::kS3rverKey;
    ep.Region = "us-east-1";
    ep.Endpoint = server.URL();
    s.Endpoint = ep;
    return s;
  }())});
  ASSERT_TRUE(s3c);
  // One second of the run's clock at a time, each followed by a real-time wait for the resend:
  // spinning the clock freely could age the kept batch past its hour on a loaded machine.
  bool resent = false;
  for (int second = 0; second < 120 && !resent; ++second) {
    run.clock.Advance(1s);
    resent = Eventually([&] { return !fs::exists(staged); }, 1s);
  }
  ASSERT_TRUE(resent) << "the kept batch was never sent again";
  auto listed = (*s3c)->ListObjects(Background(), "archives", "");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->at(0).FileName.ends_with(".avro")) << listed->at(0).FileName;
  EXPECT_EQ(*(*s3c)->DownloadObject(Background(), "archives", listed->at(0).FileName),
            "avro-bytes-31c9");
  EXPECT_GE(repo->attempts.load(), 2);
  EXPECT_TRUE((*p)->Stop(Background()));
}

}  // namespace
}  // namespace fq::archive
