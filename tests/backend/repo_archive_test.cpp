// The archive kind: the selector's three forms, the presign query and uploads to s3rver, both
// directly with the store's keys and through the fake backend's presigned links.
#include "fq/backend/repo/archive/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "backend/support.h"
#include "fakes/aws/s3rver.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::backend::repo::archivetest {
namespace {

using ::testing::HasSubstr;

// Runs the archive selector and the repositories it returns against a fake backend and, in the
// last two tests, an s3rver peer. The fixture builds one Deps from a static discovery, a started
// streamer factory and loggers it owns; a test sets the assignment through discovery_ or hands a
// payload straight to CreateRepo. Recording replaces the uploader constructor, so the endpoint
// picked for direct uploads can be read back. Uploads are then checked at the receiving end, in
// the fake backend's objects or in the requests s3rver's proxy recorded. Shared makes a pointer
// with an empty deleter, so the logger must outlive its users.
std::shared_ptr<runtime::Logger> Shared(runtime::Logger& l) {
  return std::shared_ptr<runtime::Logger>(&l, [](runtime::Logger*) {});
}

// A discovery manager that hands out fixed assignments.
class StaticDiscovery final : public discover::DiscoveryManager {
 public:
  std::shared_ptr<model::AdminClient> GetAdminClient() override { return admin; }
  std::optional<std::vector<std::shared_ptr<model::BackendPayload>>> GetBackends(
      std::string_view type) override {
    // An empty list reads the same as another kind: nullopt, not an empty vector. A test that
    // leaves archives alone therefore has no store assigned.
    if (type != "archive" || archives.empty()) return std::nullopt;
    return archives;
  }
  Result<model::MetricReportConfigurationPayload> MetricsIngestionSettings() override {
    return Errorf("none");
  }
  std::string Name() const override { return "static"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  std::shared_ptr<model::ThrottleManager> GetThrottleManager() override { return throttle; }

  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::ThrottleManager> throttle = std::make_shared<model::NoOpThrottleManager>();
  std::vector<std::shared_ptr<model::BackendPayload>> archives;
};

// Region, bucket and limits are fixed, so cases differ in the keys and the forced flag. Store("",
// "") has no keys and is served through presigned links.
std::shared_ptr<model::ArchiveStoreResourcePayload> Store(std::string key, std::string secret,
                                                          bool force = false) {
  auto p = std::make_shared<model::ArchiveStoreResourcePayload>();
  p->Region = "us-east-1";
  p->BucketName = "archives";
  p->User = "u";
  p->AccessKeyID = std::move(key);
  p->AccessKeySecret = std::move(secret);
  p->ForcePresignedUpload = force;
  // Read back through ArchiveStoreConf to tell which assignment a repository was built from.
  p->Window = "5m";
  p->SizeByte = "1MB";
  p->Compression = "gzip";
  return p;
}

// The body is copied as it stands, with no compression. LineCount is 2 whatever the body holds, so
// one archive that goes up adds 2 to NumLines.
model::ArchiveData Archive(std::string body, std::string metadata = "") {
  model::ArchiveData a;
  a.RawData.assign(body.begin(), body.end());
  a.Metadata.assign(metadata.begin(), metadata.end());
  a.LineCount = 2;
  return a;
}

class ArchiveRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    discovery_->admin = test::NewTestClient(backend_, *quiet_);
    output::StreamerView rt;
    rt.logger = Shared(*quiet_);
    rt.tag = "t";
    rt.host_name = "h";
    factory_ = NewFactory(rt, "fq");
    factory_->Start(Background());
    // The selector logs to log_, while the client and the streamers log to quiet_, so checks on
    // log_ are not mixed with their messages.
    deps_.logger = Shared(log_);
    deps_.discovery = discovery_;
    deps_.factory = factory_;
    deps_.org_id = "org-1";
  }
  void TearDown() override { (void)factory_->Stop(Background()); }

  // Records the endpoints the direct form is made with; uploads go to `s3` when set.
  archive::Options Recording(fq::test::aws::S3rver* s3 = nullptr) {
    archive::Options o;
    // The lambda keeps this and s3 as plain pointers, so the options must not outlive the fixture
    // or the server.
    o.new_uploader = [this, s3](const model::S3Endpoint& ep)
        -> Result<std::shared_ptr<stores::aws::uploader::Client>> {
      // Recorded before the URL is swapped in, so tests see the endpoint as the selector made it.
      endpoints_.push_back(ep);
      stores::aws::Settings s;
      model::S3Endpoint e = ep;
      if (s3 != nullptr) e.Endpoint = s3->URL();
      s.Endpoint = e;
      // Path style puts the bucket in the request path, "/archives/...", which
      // ExpectArchiveObjects matches; a local server has no host name per bucket.
      s.ForcePathStyle = true;
      s.Base.logger = quiet_->logger;
      auto c = stores::aws::uploader::DefaultClient::NewClient(
          {stores::aws::uploader::WithSessionSettings(s)});
      if (!c) return std::unexpected(c.error());
      return std::shared_ptr<stores::aws::uploader::Client>(*c);
    };
    return o;
  }

  // Both loggers are declared before factory_ and deps_. Members are destroyed in reverse order,
  // so the loggers outlive the non-owning pointers made by Shared.
  std::shared_ptr<fq::test::CaptureLogger> quiet_ = std::make_shared<fq::test::CaptureLogger>();
  fq::test::CaptureLogger log_{{.trace = true}};
  fq::test::FakeBackend backend_{test::kKey};
  std::shared_ptr<StaticDiscovery> discovery_ = std::make_shared<StaticDiscovery>();
  std::shared_ptr<Factory> factory_;
  Deps deps_;
  std::vector<model::S3Endpoint> endpoints_;
};

TEST_F(ArchiveRepoTest, NoStoreGivesTheNoOpRepository) {
  auto r = archive::CreateRepoIfNeeded(deps_, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->RepoType(), "no-op");
  EXPECT_FALSE((*r)->IsThrottled());
  EXPECT_EQ((*r)->BucketName(), "");
  EXPECT_EQ((*r)->ArchiveStoreConf().Window, "");
  // The item has neither data nor a send function; the no-op repository still accepts it.
  EXPECT_TRUE((*r)->Push(output::Item{}));
  // The archive is dropped without an error, and its two lines are not counted.
  auto out = (*r)->WriteData(Background(), {Archive("x")}, "t", "h");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Stats.NumLines, 0);
  EXPECT_FALSE(log_.Has("No archive backend found"));
}

TEST_F(ArchiveRepoTest, TheFormFollowsTheKeysAndTheForcedPresignedFlag) {
  struct Case {
    std::string key, secret;
    bool force;
    bool direct;
  } cases[] = {
      {"AK", "SK", false, true},
      {"AK", "SK", true, false},
      {"AK", "", false, false},
      {"", "SK", false, false},
  };
  // The direct form needs both keys and no forced flag. "AK" with an empty secret goes presigned,
  // and so does the full pair once force is set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "/" + c.secret + (c.force ? "/forced" : ""));
    // endpoints_ grows with each uploader made, so an entry from an earlier case would spoil the
    // size check.
    endpoints_.clear();
    discovery_->archives = {Store(c.key, c.secret, c.force)};
    auto r = archive::CreateRepo(deps_, discovery_->archives[0], Recording());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->RepoType(), "s3");
    EXPECT_EQ((*r)->BucketName(), "archives");
    // Both forms report "s3" as their type, so a cast is what tells them apart.
    EXPECT_EQ(std::dynamic_pointer_cast<archive::UploadRepo>(*r) != nullptr, c.direct);
    EXPECT_EQ(std::dynamic_pointer_cast<archive::PresignedUploadRepo>(*r) != nullptr, !c.direct);
    if (c.direct) {
      ASSERT_EQ(endpoints_.size(), 1u);
      EXPECT_EQ(endpoints_[0].AccessKeyID, "AK");
      EXPECT_EQ(endpoints_[0].SecretAccessKey, "SK");
      EXPECT_EQ(endpoints_[0].Region, "us-east-1");
      EXPECT_EQ(endpoints_[0].Endpoint, "");
    } else {
      // The presigned form makes no uploader of its own, so the recording constructor is not
      // called.
      EXPECT_TRUE(endpoints_.empty());
    }
    EXPECT_TRUE((*r)->Stop());
  }
  // A payload of another kind is an error that names the C++ type, not a fall back to the no-op
  // repository.
  auto wrong = archive::CreateRepo(deps_, std::make_shared<model::HealthS3Payload>(), {});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(),
              HasSubstr("archive backend payload type: fq::model::HealthS3Payload is not "
                        "supported by this version of agent"));
}

TEST_F(ArchiveRepoTest, SettingsOnlyChangesKeepTheRepositoryAndANewSecretReplacesIt) {
  discovery_->archives = {Store("", ""), Store("other", "x")};  // only the first counts
  auto first = archive::CreateRepoIfNeeded(deps_, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->ArchiveStoreConf().Window, "5m");
  auto changed = Store("", "");
  changed->Window = "10m";
  changed->BucketPrefix = "p/";
  discovery_->archives = {changed};
  auto same = archive::CreateRepoIfNeeded(deps_, *first);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  // The kept repository still has its first settings: the new window of 10m is not applied to it.
  EXPECT_EQ((*same)->ArchiveStoreConf().Window, "5m");
  // The secret is the one field that differs from the first assignment, and that is enough for a
  // new object.
  discovery_->archives = {Store("", "new-secret")};
  auto next = archive::CreateRepoIfNeeded(deps_, *first);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *first);
}

TEST_F(ArchiveRepoTest, PresignQueryEscapesTheKeyAndAsksForThirtyMinutes) {
  auto repo = archive::CreateRepo(deps_, Store("", ""), {});
  ASSERT_TRUE(repo);
  auto presigned = std::dynamic_pointer_cast<archive::PresignedUploadRepo>(*repo);
  ASSERT_TRUE(presigned);
  ASSERT_TRUE(presigned->Upload(Background(), {.Key = "2024/03/05/a b.log.gz",
                                               .Bucket = "ignored",
                                               .Data = net::StringBody("hello"),
                                               .Compressed = false,
                                               .ContentType = std::nullopt,
                                               .ACL = std::nullopt}));
  auto asked = backend_.Requests("agents/s3_archive_upload_link");
  ASSERT_EQ(asked.size(), 1u);
  // size is the length of "hello". In the key each slash becomes %2F and the space a plus; the
  // backend decodes it again, as the object's name below shows. The bucket is not sent.
  EXPECT_EQ(asked[0].query, "size=5&key=2024%2F03%2F05%2Fa+b.log.gz&duration=30m0s");
  EXPECT_EQ(backend_.Objects().at("2024/03/05/a b.log.gz"), "hello");
  // A failed link leaves that archive out; the others of the batch go up.
  backend_.Script("agents/s3_archive_upload_link", {400});
  // The scripted 400 meets one of the two link requests, so one archive of two lines is counted.
  auto out = presigned->WriteData(Background(), {Archive("one"), Archive("two")}, "t", "h");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Stats.NumLines, 2);
  // "hello" and one archive. With empty metadata no info object is uploaded beside it.
  EXPECT_EQ(backend_.Objects().size(), 2u);
}

// Keys of the archive objects s3rver stored: "<yyyy>/<mm>/<dd>/<hh>/<tag>/<host>/<uuid>.log.gz"
// with "_<uuid>.info.json" beside it.
void ExpectArchiveObjects(fq::test::aws::S3rver& s3, const std::string& body) {
  // The two uploads may arrive in either order, so the paths are joined and searched, and the data
  // body is picked by its suffix.
  std::vector<std::string> paths;
  std::string data;
  for (const auto& r : s3.proxy().Requests()) {
    if (r.method != "PUT") continue;
    EXPECT_TRUE(r.signature_ok) << r.signature_error;
    paths.push_back(r.path);
    if (r.path.ends_with(".log.gz")) data = r.body;
  }
  ASSERT_EQ(paths.size(), 2u);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::smatch m;
  std::string joined = paths[0] + " " + paths[1];
  // 36 characters are the 32 hex digits and 4 hyphens of a UUID.
  EXPECT_TRUE(std::regex_search(
      joined, std::regex(R"(/archives/\d{4}/\d{2}/\d{2}/\d{2}/tag1/host-a/[0-9a-f-]{36}\.log\.gz)")))
      << joined;
  EXPECT_TRUE(std::regex_search(
      joined,
      std::regex(R"(/archives/\d{4}/\d{2}/\d{2}/\d{2}/tag1/host-a/_[0-9a-f-]{36}\.info\.json)")))
      << joined;
  EXPECT_EQ(data, body);
}

TEST_F(ArchiveRepoTest, DirectUploadsReachS3rverWithTheStoresKeys) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("s3rver"), "npm s3rver");
  fq::test::aws::S3rver s3;
  ASSERT_TRUE(s3.Start({"archives"}));
  // The same s3rver constant serves as key ID and secret, and the proxy's signature check covers
  // both.
  auto repo = archive::CreateRepo(
      deps_, Store(fq::test::aws::kS3rverKey, fq::test::aws::kS3rverKey), Recording(&s3));
  ASSERT_TRUE(repo) << repo.error().message();
  auto out = (*repo)->WriteData(Background(), {Archive("gz-bytes", "{\"m\":1}")}, "tag1", "host-a");
  ASSERT_FALSE(out.Err) << out.Err->message();
  // Two objects are stored, but the metadata object adds no lines: the count is the archive's
  // LineCount.
  EXPECT_EQ(out.Stats.NumLines, 2);
  ExpectArchiveObjects(s3, "gz-bytes");
  EXPECT_TRUE((*repo)->Stop());
}

TEST_F(ArchiveRepoTest, PresignedUploadsReachS3rverThroughTheBackendsLinks) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("s3rver"), "npm s3rver");
  fq::test::aws::S3rver s3;
  ASSERT_TRUE(s3.Start({"archives"}));
  // The fake backend signs its links with these keys. The store's own "AK" and "SK" would not be
  // accepted, so a good signature shows that the link was used.
  backend_.SetUploadStore({.url = s3.URL(),
                           .bucket = "archives",
                           .access_key = fq::test::aws::kS3rverKey,
                           .secret_key = fq::test::aws::kS3rverKey});
  auto repo = archive::CreateRepo(deps_, Store("AK", "SK", /*force=*/true), {});
  ASSERT_TRUE(repo);
  auto out = (*repo)->WriteData(Background(), {Archive("gz-bytes", "{\"m\":1}")}, "tag1", "host-a");
  ASSERT_FALSE(out.Err) << out.Err->message();
  ExpectArchiveObjects(s3, "gz-bytes");
}

}  // namespace
}  // namespace fq::backend::repo::archivetest
