#include "fq/stats/docker_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/docker/fake_engine.h"
#include "fq/base/clock.h"
#include "fq/metrics/registry.h"
#include "fq/platform/docker/client.h"
#include "stats/fake_engine.h"
#include "support/capture_logger.h"

namespace fq::stats {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;

// The container statistics read a real engine's answers through the engine client.
TEST(EngineOverClient, ContainerStatisticsReadTheEngineThroughItsClient) {
  test::docker::FakeDockerEngine engine;
  ASSERT_TRUE(engine.Start());
  engine.SetContainers(
      R"([{"Id":"0123456789abcdef","Names":["/web"],"Image":"nginx","State":"running"}])");
  engine.SetStats("0123456789abcdef", test::LinuxSample());
  auto client = platform::docker::NewClient(engine.Host());
  ASSERT_TRUE(client) << client.error().message();

  test::CaptureLogger log;
  FakeClock clock;
  const CollectorEnv env{.logger = &log, .clock = &clock, .proc_root = "/proc"};
  auto registry = metrics::NewRegistry("docker", log, clock);

  DockerStats docker(env, "tag", EngineOverClient(*client));
  ASSERT_TRUE(docker.Collect(Background(), {registry}));
  EXPECT_EQ(docker.Values()["nginx-0123456789ab/memory_used.value"], 800);
  auto snap = registry->Snapshot();
  ASSERT_TRUE(snap);
  bool named = false;
  for (const auto& g : snap->Groups) {
    if (g->Attributes->Source.ends_with("|docker|nginx-0123456789ab")) {
      EXPECT_EQ(g->Attributes->CustomTags.at("containerName"), "web");  // no leading "/"
      named = true;
    }
  }
  EXPECT_TRUE(named);

  // A sample past the cap is refused like a cut one; a failed listing is the collection's error.
  DockerStats capped(env, "tag", EngineOverClient(*client), /*max_body_bytes=*/16);
  auto refused = capped.Collect(Background(), {registry});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to read response body"));
  engine.SetContainers(R"({"message":"engine down"})", 500);
  auto failed = docker.Collect(Background(), {registry});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("error occurred in docker auto discovery"));
  engine.Stop();
}

}  // namespace
}  // namespace fq::stats
