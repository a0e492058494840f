/*
 * Checks how the compactor's configured endpoint becomes an address to dial, from parsing the
 * endpoint to following a Kubernetes service. ResolvingConnectionOps wraps a set of base
 * operations, and a shared ServiceResolver tells it the current cluster IP. The tests feed the
 * resolver service events by hand and watch which addresses reach the recording base operations. A
 * last test lets the resolver watch a fake API server, where the target arrives asynchronously and
 * has to be waited for.
 */
#include "fq/compaction/client/service_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fakes/kubernetes/fake_api_server.h"
#include "support/capture_logger.h"

namespace fq::compaction::client {
namespace {

using test::kubernetes::FakeApiServer;
using test::kubernetes::ServiceJson;

TEST(CompactorServiceEndpoint, ResolutionNeedsExactlyOneAndAServiceShapedEndpoint) {
  struct Case {
    std::string dns_required;
    bool on;
  };
  // Only the exact text "1" turns resolution on: "01" and "1 " show that the value is neither
  // parsed as a number nor trimmed.
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.dns_required);
    runtime::Vars vars;
    vars.Set("FQ_COMPACT_SERVICE_ENDPOINT", "compactor.monitoring:9100");
    vars.Set("FQ_SERVICE_DNS_REQUIRED", c.dns_required);
    EXPECT_EQ(ServiceResolutionRequired(vars), c.on);
  }

  struct Parse {
    std::string endpoint;
    std::optional<std::string> want;  // "service/namespace/port"
  };
  // The first two labels give service and namespace, and whatever follows them, such as
  // svc.cluster.local, is dropped. A missing namespace, a missing port or a port that is not a
  // number gives no result.
  for (const Parse& p :
       {Parse{"compactor.monitoring.svc:9100", "compactor/monitoring/9100"},
        Parse{"compactor.monitoring:9100", "compactor/monitoring/9100"},
        Parse{"compactor.monitoring.svc.cluster.local:1", "compactor/monitoring/1"},
        Parse{"compactor:9100", std::nullopt}, Parse{"compactor.monitoring", std::nullopt},
        Parse{"compactor.monitoring:port", std::nullopt}}) {
    SCOPED_TRACE(p.endpoint);
    auto got = ParseServiceEndpoint(p.endpoint);
    // Must be an ASSERT: once both sides agree on presence, *p.want below is valid whenever got
    // holds a value.
    ASSERT_EQ(got.has_value(), p.want.has_value());
    if (got) {
      EXPECT_EQ(got->service + "/" + got->ns + "/" + std::to_string(got->port), *p.want);
    }
  }
}

// The base operations record what they were asked to dial.
struct RecordingOps {
  std::mutex mu;
  std::vector<std::string> opened;
  int closed = 0;
  // The lambdas capture this, so the RecordingOps must outlive the operations and all wrappers
  // built on them.
  ConnectionOps Ops() {
    ConnectionOps ops;
    ops.open = [this](const std::string& address) -> Result<std::shared_ptr<Connection>> {
      std::lock_guard lock(mu);
      opened.push_back(address);
      return std::make_shared<Connection>();
    };
    ops.close = [this](const std::shared_ptr<Connection>&) {
      std::lock_guard lock(mu);
      ++closed;
    };
    // This text differs from the wrapper's "not resolved", so a test can tell whether a stream
    // request was stopped before it reached the base.
    ops.create_stream =
        [](const std::shared_ptr<Connection>&) -> Result<std::shared_ptr<ClientStream>> {
      return Errorf("no streams here");
    };
    // Reports ready at once, without waiting for a state change, so a ready answer through the
    // wrapper shows that the base was asked.
    ops.read_state = [](const std::shared_ptr<Connection>&, ConnState, const Context&) {
      return std::pair{true, ConnState::kReady};
    };
    ops.connect = [](const std::shared_ptr<Connection>&) {};
    return ops;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
};

platform::kubernetes::Service Svc(std::string name, std::string ns, std::string ip) {
  platform::kubernetes::Service s;
  s.Metadata.Name = std::move(name);
  s.Metadata.Namespace = std::move(ns);
  s.ClusterIP = std::move(ip);
  return s;
}

// Drives one connection through the service's life: unseen, found, moved and deleted. The caller
// keeps the same connection throughout while the channel beneath it is replaced.
TEST(CompactorServiceResolver, ConnectionsFollowTheServicesClusterIP) {
  auto log = std::make_shared<test::CaptureLogger>();
  auto resolver = std::make_shared<ServiceResolver>(
      ServiceEndpoint{.service = "compactor", .ns = "monitoring", .port = 9100}, log);
  RecordingOps base;
  auto ops = ResolvingConnectionOps(base.Ops(), resolver);

  // Before the service is seen nothing is dialled and no stream opens.
  auto conn = ops.open("compactor.monitoring:9100");
  // Opening succeeds even without an address; the failure shows only when a stream is requested.
  ASSERT_TRUE(conn);
  EXPECT_FALSE(resolver->Resolved());
  EXPECT_THAT(ops.create_stream(*conn).error().message(), ::testing::HasSubstr("not resolved"));

  // Another namespace is not the compactor; letter case does not matter.
  resolver->OnService(Svc("compactor", "other", "10.0.0.9"));
  EXPECT_FALSE(resolver->Resolved());
  resolver->OnService(Svc("Compactor", "MONITORING", "10.0.0.5"));
  EXPECT_TRUE(resolver->Resolved());
  // No connect has been called yet, but by the time the state is read the base has been opened
  // with the resolved address. The port comes from the ServiceEndpoint, not from the service.
  EXPECT_EQ(ops.read_state(*conn, ConnState::kIdle, Context()), std::pair(true, ConnState::kReady));
  EXPECT_THAT(base.Opened(), ::testing::ElementsAre("ipv4:10.0.0.5:9100"));

  // A new address re-dials at the next connect; the old channel is closed.
  resolver->OnService(Svc("compactor", "monitoring", "10.0.0.6"));
  ops.connect(*conn);
  EXPECT_THAT(base.Opened(), ::testing::ElementsAre("ipv4:10.0.0.5:9100", "ipv4:10.0.0.6:9100"));
  EXPECT_EQ(base.closed, 1);

  // A deleted service is no longer resolved, but the connection keeps its address.
  resolver->OnDeleted(Svc("compactor", "monitoring", "10.0.0.6"));
  EXPECT_FALSE(resolver->Resolved());
  EXPECT_TRUE(log->Has("Compactor service is deleted, compaction will not work"));
  // Connecting after the deletion must not dial again, so the count of opened channels stays at
  // two.
  ops.connect(*conn);
  EXPECT_EQ(base.Opened().size(), 2u);
  ops.close(*conn);
  // Two channels were opened and two closed: the first when the address changed, the second by
  // this close.
  EXPECT_EQ(base.closed, 2);
}

TEST(CompactorServiceResolver, WatchesTheClusterThroughTheApi) {
  FakeApiServer api;
  api.Start();
  // The service exists before the resolver starts, so it must be found without any later change to
  // it.
  api.Apply("services", ServiceJson("compactor", "monitoring", "10.1.2.3"));
  auto log = std::make_shared<test::CaptureLogger>();
  ServiceResolver resolver({.service = "compactor", .ns = "monitoring", .port = 9100}, log);
  resolver.Start(api.InCluster());
  // Events arrive in the background, so the test waits for the target before it asks Resolved().
  EXPECT_EQ(resolver.WaitForTarget(std::chrono::seconds(30)), "ipv4:10.1.2.3:9100");
  EXPECT_TRUE(resolver.Resolved());
  resolver.Stop();

  // Without a cluster to reach the resolver says so and never resolves.
  ServiceResolver lost({.service = "compactor", .ns = "monitoring", .port = 9100}, log);
  // The variable lookup finds nothing and the path does not exist. The log is checked without
  // waiting, so Start must report the failure before it returns.
  lost.Start({[](const char*) -> std::optional<std::string> { return std::nullopt; }, "/nowhere"});
  EXPECT_TRUE(log->Has("failed to obtain K8s API client, err: "));
  EXPECT_FALSE(lost.Resolved());
}

}  // namespace
}  // namespace fq::compaction::client
