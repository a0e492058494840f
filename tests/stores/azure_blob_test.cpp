// The Azure Blob client against azurite, which checks shared-key signatures.
#include "fq/stores/azure/blob/client.h"

#include <gtest/gtest.h>

#include "fakes/azure/azurite.h"
#include "stores/test_util.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::stores::azure::blob {
namespace {

using fq::test::azure::Azurite;
using test::ErrorHas;

class AzuriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Azurite::Installed()) return;
    server_ = new Azurite();
    if (auto started = server_->Start(); !started) start_error_ = started.error().message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    FQ_REQUIRE_PEER(std::string(Azurite::Installed() ? "azurite" : ""), "the azurite package");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  std::shared_ptr<Client> NewClient(std::string key = fq::test::azure::kAccountKey) {
    auto c = Client::NewClient(fq::test::azure::kAccount, std::move(key), {WithEndpoint(server_->Endpoint())});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  static inline Azurite* server_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(AzuriteTest, Uploads) {
  auto client = NewClient();
  const struct {
    const char* name;
    std::string container, key, data;
    bool auto_create, compressed;
    std::string error;
  } cases[] = {
      {"auto create on a missing container", "fresh", "a/one.log", "first-blob-bytes-4f1c", true, false, ""},
      {"auto create on an existing container", "fresh", "a/two.log", "second-blob-bytes-9a7e", true, false, ""},
      {"existing container without auto create", "fresh", "a/three.log", "third-blob-bytes-2b3d", false, false, ""},
      {"compressed", "fresh", "a/four.log.gz", "fourth blob, compressed: 77d0 77d0 77d0", true, true, ""},
      {"missing container without auto create", "absent", "x.log", "never-stored-6c2a", false, false,
       "ContainerNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.Container = c.container;
    in.Key = c.key;
    in.Data = std::make_shared<const std::string>(c.data);
    in.AutoCreateContainer = c.auto_create;
    in.Compressed = c.compressed;
    auto done = client->Upload(Background(), in);
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(ErrorHas(done.error(), c.error)) << done.error().message();
      EXPECT_EQ(done.error().Find<StorageError>()->status, 404);
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    if (c.compressed) {
      EXPECT_EQ(server_->StoredGzipNamed("fernquill"), c.data);
    } else {
      EXPECT_TRUE(server_->StoredContains(c.data));
    }
  }
  EXPECT_FALSE(server_->StoredContains("never-stored-6c2a"));
}

TEST_F(AzuriteTest, KeysAndSignatures) {
  auto bad = Client::NewClient(fq::test::azure::kAccount, "not base64!", {WithEndpoint(server_->Endpoint())});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ErrorHas(bad.error(), "the account key is not valid base64")) << bad.error().message();
  EXPECT_FALSE(ErrorHas(bad.error(), "not base64!"));

  // A well-formed key that is not the account's: azurite refuses the signature.
  auto wrong = NewClient("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
  Input in;
  in.Container = "fresh";
  in.Key = "denied.log";
  in.Data = std::make_shared<const std::string>("x");
  auto denied = wrong->Upload(Background(), in);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Find<StorageError>()->status, 403) << denied.error().message();
  EXPECT_FALSE(ErrorHas(denied.error(), fq::test::azure::kAccountKey));
}

TEST(AzureBlob, PublicEndpointByDefault) {
  auto c = Client::NewClient("acct", "a2V5");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ServiceURL().Origin(), "https://acct.blob.core.windows.net");
  EXPECT_FALSE(Client::NewClient("", "a2V5"));
}

}  // namespace
}  // namespace fq::stores::azure::blob
