// The compaction client of a workflow run: made only with an endpoint, in the holder before it
// starts, and registering exactly the document's archives the compactor can write.
#include "fq/agent/services/compaction_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "fq/compaction/client/client.h"
#include "fq/config/v2/outputs.h"
#include "fq/holders/process_runtime.h"
#include "fq/model/backend_services.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "support/capture_logger.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;

class CountingLoader final : public model::SelfConfigurationLoader {
 public:
  std::shared_ptr<model::AgentLogIngestResourcePayload> Get() override { return nullptr; }
  void UpdateFQArchiveCompaction() override { ++updates; }
  int updates = 0;
};

config::v2::Destination Archive(std::string name, std::string encoding, std::string compression,
                                bool disable_compaction = false) {
  config::v2::Destination d;
  d.Name = std::move(name);
  d.Type = "minio";
  d.Bucket = "b";
  d.Endpoint = "http://127.0.0.1:1";
  d.AccessKey = "key";
  d.SecretKey = "secret";
  d.Encoding = std::move(encoding);
  d.Compression = std::move(compression);
  d.DisableCompaction = disable_compaction;
  return d;
}

struct WorkflowCompactClient : ::testing::Test {
  CompactorClientV0Request Request(std::string endpoint) {
    CompactorClientV0Request r;
    r.client = {.endpoint = std::move(endpoint),
                .org_id = "org",
                .config_id = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64",
                .tag = "t",
                .host = "h",
                .config_version = 1700000000000,
                .events = std::make_shared<model::NoOpEventMgr>(),
                .health = std::make_shared<model::NoOpHealthManagerImpl>(),
                .logger = log.logger,
                .vars = &vars,
                .clock = &clock};
    r.archives = &archives;
    return r;
  }

  test::CaptureLogger log;
  runtime::Vars vars;
  FakeClock clock;
  holders::ProcessRuntime holder;
  std::unique_ptr<runtime::StopRegister> stoppers =
      runtime::NewStopRegister("test-Stopper", std::chrono::seconds(10), log);
  std::vector<config::v2::Destination> archives;
};

TEST_F(WorkflowCompactClient, RegistersTheZstdAvroArchivesOnlyAndIsInTheHolderAndTheStopRegister) {
  archives = {Archive("a1", "avro", "zstd"), Archive("a2", "avro", "gzip"),
              Archive("a3", "avro", "zstd", true), Archive("a4", "AVRO", "ZSTD"),
              Archive("a5", "", "")};
  CountingLoader loader;
  auto request = Request("127.0.0.1:1");
  request.loader = &loader;
  auto client = InitCompactorClientV0(Background(), request, holder, *stoppers);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(*client);
  EXPECT_EQ(holder.GetCompactorClient(), *client);
  EXPECT_EQ(loader.updates, 1) << "the backend archive follows the self-configuration";
  EXPECT_TRUE(log.Has("Registered archive destination for integration a1 with compact client"));
  EXPECT_EQ(log.Count("Registered archive destination"), 1u);
  EXPECT_TRUE(
      log.Has("Requirements not met to enable compaction for integration a2: encoding: avro "
              "(require avro), compression: gzip (require zstd), disable_compaction: false "
              "(require false)"));
  EXPECT_TRUE(
      log.Has("for integration a3: encoding: avro (require avro), compression: zstd "
              "(require zstd), disable_compaction: true (require false)"));
  EXPECT_TRUE(log.Has("Requirements not met to enable compaction for integration a4"))
      << "written in capitals";
  EXPECT_TRUE(log.Has("Requirements not met to enable compaction for integration a5"));
  EXPECT_TRUE(log.Has("Adding stopper: compactor-client with priority: -1"));
  ASSERT_TRUE(stoppers->Stop(Background()));
  EXPECT_TRUE(log.Has("test-Stopper stopped compactor-client"));
}

TEST_F(WorkflowCompactClient, NothingWithoutAnEndpointAndAnUnreachableAddressIsNoFailure) {
  archives = {Archive("a1", "avro", "zstd")};
  auto none = InitCompactorClientV0(Background(), Request(""), holder, *stoppers);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(holder.GetCompactorClient());
  EXPECT_FALSE(log.Has("Adding stopper"));

  // Without the backend no loader withdraws the backend archive: the client does itself.
  auto made = InitCompactorClientV0(Background(), Request("127.0.0.1:1"), holder, *stoppers);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(holder.GetCompactorClient(), *made);
  ASSERT_TRUE(stoppers->Stop(Background()));
}

}  // namespace
}  // namespace fq::agent
