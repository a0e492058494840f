// The cluster DNS watcher against the fake API server on a fake clock: the first address sets
// the resolver, a changed one ends the agent once, and outside a cluster or without an address
// the start goes on with the resolver unchanged and the lookups are retried.
#include "fq/agent/runner/dns_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/kubernetes/fake_api_server.h"
#include "support/capture_logger.h"


namespace fq::agent {
namespace {

using std::chrono::seconds;
using test::kubernetes::FakeApiServer;
using test::kubernetes::ServiceJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DNSWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Start(); }

  std::unique_ptr<DNSWatcher> Start(platform::kubernetes::InClusterOptions in_cluster) {
    return DNSWatcher::Start(log, [this] { ++cancels; },
                             {.required = false,
                              .in_cluster = std::move(in_cluster),
                              .clock = &clock,
                              .set_resolver = [this](std::string_view a) {
                                resolver.emplace_back(a);
                              }});
  }
  // Lets one pause pass and waits for the lookup after it.
  void NextLookup(size_t lookups) {
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.Advance(kDNSWatchInterval);
    ASSERT_TRUE(api.WaitForRequests("GET", "services", lookups));
  }

  test::CaptureLogger log;
  FakeClock clock;
  FakeApiServer api;
  std::vector<std::string> resolver;
  std::atomic<int> cancels = 0;
};

TEST_F(DNSWatcherTest, TheFirstAddressSetsTheResolverAndOneChangeEndsTheAgent) {
  api.Apply("services", ServiceJson("kube-dns", "kube-system", "10.96.0.10"));
  auto watcher = Start(api.InCluster());
  EXPECT_THAT(resolver, ElementsAre("10.96.0.10"));
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(log.Has("Switching kube-dns service IP:  -> 10.96.0.10"));

  NextLookup(2);  // unchanged
  api.Apply("services", ServiceJson("kube-dns", "kube-system", "10.96.0.53"));
  NextLookup(3);
  ASSERT_TRUE(clock.WaitForArmed(1));  // the lookup is over
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(log.Has("Switching kube-dns service IP: 10.96.0.10 -> 10.96.0.53"));

  api.Apply("services", ServiceJson("kube-dns", "kube-system", "10.96.0.99"));
  NextLookup(4);
  ASSERT_TRUE(clock.WaitForArmed(1));
  EXPECT_EQ(cancels, 1);  // only one change is taken
  EXPECT_THAT(resolver, ElementsAre("10.96.0.10"));
}

TEST_F(DNSWatcherTest, OutsideAClusterTheStartGoesOnAndTheClientIsTriedAgain) {
  test::TempDir empty("k8s-sa");
  auto nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto watcher = Start({nothing, empty.path().string()});
  EXPECT_THAT(resolver, IsEmpty());
  EXPECT_EQ(log.Count("Failed to get k8s client, err: "), 1u);
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(kDNSWatchInterval);
  ASSERT_TRUE(clock.WaitForArmed(1));  // the next pause: the second attempt is over
  EXPECT_EQ(log.Count("Failed to get k8s client, err: "), 2u);
  EXPECT_EQ(cancels, 0);
}

TEST_F(DNSWatcherTest, AnAddressFoundAfterAnEmptyStartEndsTheAgent) {
  api.Apply("services", ServiceJson("kube-dns", "kube-system", ""));
  auto watcher = Start(api.InCluster());
  EXPECT_THAT(resolver, IsEmpty());
  EXPECT_TRUE(log.Has("kube-dns service has no ClusterIP"));

  api.Apply("services", ServiceJson("kube-dns", "kube-system", "10.96.0.10"));
  NextLookup(2);  // the client is made again after the pause, then asked
  ASSERT_TRUE(clock.WaitForArmed(1));
  EXPECT_EQ(cancels, 1);
  EXPECT_THAT(resolver, IsEmpty());

  // A missing service is an error line, not a change.
  ASSERT_TRUE(api.Remove("services", "kube-system", "kube-dns"));
  NextLookup(3);
  ASSERT_TRUE(clock.WaitForArmed(1));
  EXPECT_TRUE(log.Has("Failed to get kube-dns service, err: "));
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace fq::agent
