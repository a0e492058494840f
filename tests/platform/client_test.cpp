// The Kubernetes client against the fake API server: in-cluster configuration, the verified
// TLS peer, the bearer token, typed reads, pages, watches, size caps and the writes.
#include "fq/platform/kubernetes/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/kubernetes/fake_api_server.h"
#include "fq/net/http.h"
#include "net/test_pki.h"
#include "support/temp_dir.h"

// Records are written with designated initializers, naming only what a case sets.

namespace fq::platform::kubernetes {
namespace {

using test::kubernetes::FakeApiServer;
using test::kubernetes::FakeContainer;
using test::kubernetes::FakeOwner;
using test::kubernetes::FakePod;
using test::kubernetes::PodJson;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { api.Start(); }

  std::shared_ptr<Client> NewClient(RestConfig* adjust = nullptr) {
    auto config = InClusterConfig(api.InCluster());
    EXPECT_TRUE(config) << config.error().message();
    if (adjust) {
      config->MaxListBytes = adjust->MaxListBytes;
      config->MaxWatchLineBytes = adjust->MaxWatchLineBytes;
    }
    auto client = Client::New(*config);
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }

  FakeApiServer api;
  Context ctx;
};

TEST_F(ClientTest, InClusterConfigurationNeedsHostPortTokenAndCA) {
  test::TempDir empty("k8s-sa");
  struct Case {
    std::string name;
    InClusterOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"outside a cluster",
       {[](const char*) { return std::optional<std::string>(); }, api.ServiceAccountDir()},
       "KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"},
      {"no token", {api.Getenv(), empty.path().string()}, "token: cannot be read"},
      {"in the cluster", api.InCluster(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = InClusterConfig(c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
      EXPECT_EQ(config->Host, "https://127.0.0.1:" + api.Port());
      EXPECT_EQ(config->MaxListBytes, size_t{64} << 20);
      EXPECT_EQ(config->MaxWatchLineBytes, size_t{16} << 20);
    } else {
      ASSERT_FALSE(config);
      EXPECT_THAT(config.error().message(), HasSubstr(c.error));
    }
  }
  auto wrapped = NewInClusterClient({[](const char*) { return std::optional<std::string>(); }, {}});
  ASSERT_FALSE(wrapped);
  EXPECT_THAT(wrapped.error().message(), HasSubstr("failed to get in-cluster config, err: "));
}

TEST_F(ClientTest, VerifiesTheServerAgainstTheClusterCA) {
  // A CA file of another authority: the server's certificate must not be accepted.
  const auto& pki = net::testing::TestPki::Get();
  test::WriteFile(api.ServiceAccountDir() + "/ca.crt", test::ReadFile(pki.other_ca_cert));
  auto client = NewClient();
  auto got = client->Get<Pod>(ctx, kPods, "shop", "web-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(net::KindOf(got.error()), net::TransportErrorKind::kUnknownAuthority);
  EXPECT_EQ(api.Requests("GET", "pods"), 0u);

  test::WriteFile(api.ServiceAccountDir() + "/ca.crt", "not a certificate");
  auto config = InClusterConfig(api.InCluster());
  ASSERT_TRUE(config);
  auto refused = Client::New(*config);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("failed to read the cluster CA"));
}

TEST_F(ClientTest, SendsTheTokenReadForEachRequestAndNeverShowsIt) {
  auto client = NewClient();
  api.Apply("pods", PodJson({.name = "web-1", .ns = "shop", .uid = "u1"}));
  ASSERT_TRUE(client->Get<Pod>(ctx, kPods, "shop", "web-1"));

  // The kubelet rotates the token: the next request reads the new one.
  api.RotateToken("rotated-token");
  EXPECT_TRUE(client->Get<Pod>(ctx, kPods, "shop", "web-1"));
  EXPECT_EQ(api.Unauthorized(), 0u);

  // A token the server refuses: the error says so and holds no token.
  test::WriteFile(api.ServiceAccountDir() + "/token", "stale-token");
  auto refused = client->Get<Pod>(ctx, kPods, "shop", "web-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error())->Code, 401);
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("stale-token")));
  EXPECT_EQ(api.Unauthorized(), 1u);

  test::WriteFile(api.ServiceAccountDir() + "/token", "");
  auto empty = client->Get<Pod>(ctx, kPods, "shop", "web-1");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), HasSubstr("token file"));
}

TEST_F(ClientTest, ReadsTypedObjects) {
  auto client = NewClient();
  api.Apply("pods", PodJson({.name = "web-1",
                             .ns = "shop",
                             .uid = "u1",
                             .node = "node-a",
                             .labels = {{"app", "web"}},
                             .annotations = {{"team", "blue"}},
                             .owners = {{"ReplicaSet", "web-7d9", "rs-1", true},
                                        {"Other", "x", "o-1", false}},
                             .containers = {{"app", "containerd://abc", "reg/web:1", ""},
                                            {"done", "docker://def", "busybox",
                                             "2024-01-01T00:00:00Z"},
                                            {"setup", "docker://0", "init", "", true}}}));
  auto pod = client->Get<Pod>(ctx, kPods, "shop", "web-1");
  ASSERT_TRUE(pod) << pod.error().message();
  model::Pod m = ToModelPod(*pod);
  EXPECT_EQ(m.UID, "u1");
  EXPECT_EQ(m.NodeName, "node-a");
  EXPECT_EQ(m.Annotations.at("team"), "blue");
  ASSERT_EQ(m.OwnerReferences.size(), 2u);
  EXPECT_EQ(m.OwnerReferences[0].UID, "rs-1");
  EXPECT_TRUE(m.OwnerReferences[0].Controller);
  EXPECT_FALSE(m.OwnerReferences[1].Controller);
  EXPECT_EQ(model::ControllingOwner(m.OwnerReferences), &m.OwnerReferences[0]);
  ASSERT_EQ(m.ContainerStatuses.size(), 2u);  // the init container is not read
  EXPECT_EQ(m.ContainerStatuses[0].ContainerID, "containerd://abc");
  EXPECT_FALSE(m.ContainerStatuses[0].Terminated);
  EXPECT_TRUE(m.ContainerStatuses[1].Terminated);
  EXPECT_TRUE(m.ContainerStatuses[1].FinishedAt.has_value());

  api.Apply("services", test::kubernetes::ServiceJson("kube-dns", "kube-system", "10.96.0.10"));
  auto svc = client->Get<Service>(ctx, kServices, "kube-system", "kube-dns");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->ClusterIP, "10.96.0.10");

  for (const char* kind : {"Deployment", "ReplicaSet", "DaemonSet", "StatefulSet", "Job",
                           "CronJob"}) {
    SCOPED_TRACE(kind);
    const std::string plural = [&] {
      std::string p = kind;
      for (auto& ch : p) ch = static_cast<char>(std::tolower(ch));
      return p + "s";
    }();
    api.Apply(plural, test::kubernetes::WorkloadJson(kind, "w", "shop", std::string("uid-") + kind,
                                                     {{"Deployment", "d", "d-1", true}}));
    const Resource* r = nullptr;
    for (const Resource* each : {&kDeployments, &kReplicaSets, &kDaemonSets, &kStatefulSets,
                                 &kJobs, &kCronJobs}) {
      if (each->plural == plural) r = each;
    }
    ASSERT_NE(r, nullptr);
    auto w = client->Get<Workload>(ctx, *r, "shop", "w");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->Metadata.UID, std::string("uid-") + kind);
    EXPECT_EQ(w->Metadata.OwnerReferences.at(0).UID, "d-1");
  }

  auto missing = client->Get<Pod>(ctx, kPods, "shop", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "pods \"nope\" not found");
}

TEST_F(ClientTest, ListsEveryPageAndFiltersByNode) {
  auto client = NewClient();
  for (int i = 0; i < 5; ++i) {
    api.Apply("pods", PodJson({.name = "p" + std::to_string(i), .ns = "shop",
                               .node = i % 2 == 0 ? "node-a" : "node-b"}));
  }
  api.SetPageSize(2);
  auto all = client->ListAll<Pod>(ctx, kPods, "", {.Limit = 2});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Items.size(), 5u);
  EXPECT_EQ(api.Requests("GET", "pods"), 3u);
  EXPECT_FALSE(all->ResourceVersion.empty());

  auto node = client->ListAll<Pod>(ctx, kPods, "", {.FieldSelector = "spec.nodeName=node-a"});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Items.size(), 3u);

  // An expired continuation: the whole list is read again in one answer.
  api.SetInterceptor([](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.query.find("continue=") == std::string::npos) return false;
    resp.status = 410;
    resp.body = R"({"kind":"Status","code":410,"reason":"Expired","message":"too old"})";
    return true;
  });
  api.SetPageSize(0);
  auto again = client->ListAll<Pod>(ctx, kPods, "", {.Limit = 2});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Items.size(), 5u);
}

TEST_F(ClientTest, RefusesOversizedAndMalformedAnswers) {
  RestConfig small;
  small.MaxListBytes = 600;
  small.MaxWatchLineBytes = 4096;
  auto client = NewClient(&small);
  for (int i = 0; i < 5; ++i) api.Apply("pods", PodJson({.name = "p" + std::to_string(i)}));
  auto list = client->ListAll<Pod>(ctx, kPods, "", {});
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("exceeds the 600-byte limit"));

  api.SendOversizedEvent("pods", 5000);
  auto watch = client->Watch<Pod>(ctx, kPods, "", {.ResourceVersion = api.ResourceVersion()});
  ASSERT_TRUE(watch);
  auto big = (*watch)->Next();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "watch of pods: an event of more than 4096 bytes");

  api.SetInterceptor([](const net::ServerRequest& req, net::ServerResponse& resp) {
    if (req.path != "/api/v1/pods") return false;
    resp.body = R"({"kind":"PodList","items":[{"metadata":{"name":7}}]})";
    return true;
  });
  auto malformed = client->ListAll<Pod>(ctx, kPods, "", {});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "list of pods: metadata.name: expected a string");
}

TEST_F(ClientTest, WatchesFromAResourceVersion) {
  auto client = NewClient();
  api.Apply("pods", PodJson({.name = "a", .ns = "shop", .uid = "ua", .node = "n1"}));
  auto list = client->ListAll<Pod>(ctx, kPods, "", {.FieldSelector = "spec.nodeName=n1"});
  ASSERT_TRUE(list);

  api.Apply("pods", PodJson({.name = "b", .ns = "shop", .uid = "ub", .node = "n1"}));
  api.Apply("pods", PodJson({.name = "other", .ns = "shop", .uid = "uo", .node = "n2"}));
  api.Apply("pods", PodJson({.name = "a", .ns = "shop", .uid = "ua", .node = "n1",
                             .labels = {{"v", "2"}}}));
  api.Remove("pods", "shop", "b");
  auto watch = client->Watch<Pod>(
      ctx, kPods, "", {.FieldSelector = "spec.nodeName=n1", .ResourceVersion = list->ResourceVersion});
  ASSERT_TRUE(watch) << watch.error().message();
  std::vector<std::string> seen;
  for (;;) {
    auto ev = (*watch)->Next();
    ASSERT_TRUE(ev) << ev.error().message();
    if (!*ev) break;
    seen.push_back((*ev)->Type + " " + (*ev)->Object.Metadata.Name);
  }
  EXPECT_THAT(seen, ElementsAre("ADDED b", "MODIFIED a", "DELETED b"));

  // A version the server no longer keeps.
  const std::string old = list->ResourceVersion;
  api.Compact();
  auto gone = client->Watch<Pod>(ctx, kPods, "", {.ResourceVersion = old});
  ASSERT_TRUE(gone);
  auto ev = (*gone)->Next();
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->Type, "ERROR");
  EXPECT_EQ((*ev)->status.Code, 410);

  api.BreakWatches("pods");
  auto broken = client->Watch<Pod>(ctx, kPods, "", {.ResourceVersion = api.ResourceVersion()});
  ASSERT_TRUE(broken);
  auto bad = (*broken)->Next();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("watch of pods: malformed event"));
}

TEST_F(ClientTest, WritesLeasesAndEvents) {
  auto client = NewClient();
  Lease lease;
  lease.Metadata.Name = "leader-election-lease";
  lease.Metadata.Namespace = "fernquill";
  lease.Spec.HolderIdentity = "agent-a";
  lease.Spec.LeaseDurationSeconds = 15;
  auto created = client->CreateLease(ctx, lease);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->Metadata.ResourceVersion.empty());

  auto again = client->CreateLease(ctx, lease);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  Lease renewed = *created;
  renewed.Spec.RenewTime = std::chrono::system_clock::now();
  auto updated = client->UpdateLease(ctx, renewed);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Spec.HolderIdentity, "agent-a");
  EXPECT_TRUE(updated->Spec.RenewTime.has_value());

  // `renewed` carries the version before the update: the server refuses it.
  auto stale = client->UpdateLease(ctx, renewed);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error()));
  EXPECT_FALSE(IsAlreadyExists(stale.error()));

  NewEvent ev;
  ev.Namespace = "fernquill";
  ev.Name = "leader-election-lease.17";
  ev.InvolvedObject.Kind = "Lease";
  ev.InvolvedObject.Name = "leader-election-lease";
  ev.Reason = "LeaderElection";
  ev.Message = "agent-a became leader";
  ev.Type = "Normal";
  ev.SourceComponent = "leader-elector";
  ev.FirstTimestamp = ev.LastTimestamp = std::chrono::system_clock::now();
  auto made = client->CreateEvent(ctx, ev);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Reason, "LeaderElection");
  EXPECT_EQ(made->InvolvedObject.Name, "leader-election-lease");
  EXPECT_TRUE(api.Object("events", "fernquill", "leader-election-lease.17").has_value());
}

}  // namespace
}  // namespace fq::platform::kubernetes

namespace fq::platform::kubernetes {
namespace {

// Hands out its bytes a few at a time, so that lines straddle every read.
class TricklingBody final : public net::Body {
 public:
  TricklingBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min({out.size(), step_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  Result<void> Close() override { return Ok(); }

 private:
  std::string data_;
  size_t step_;
  size_t at_ = 0;
};

TEST(StreamWatcher, ReadsLinesAcrossReadsBlankLinesAndALastLineWithoutNewline) {
  const std::string stream =
      "{\"type\":\"ADDED\",\"object\":{\"metadata\":{\"name\":\"a\",\"resourceVersion\":\"1\"}}}\n"
      "\n"
      "{\"type\":\"MODIFIED\",\"object\":{\"metadata\":{\"name\":\"b\",\"resourceVersion\":\"2\"}}}\n"
      "{\"type\":\"DELETED\",\"object\":{\"metadata\":{\"name\":\"c\",\"resourceVersion\":\"3\"}}}";
  for (size_t step : {1, 7, 64, 4096}) {
    SCOPED_TRACE(step);
    auto w = NewStreamWatcher<Pod>(std::make_shared<TricklingBody>(stream, step), "pods", 1 << 20);
    std::vector<std::string> got;
    for (;;) {
      auto next = w->Next();
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      got.push_back((*next)->Type + " " + (*next)->Object.Metadata.Name);
    }
    EXPECT_THAT(got, ElementsAre("ADDED a", "MODIFIED b", "DELETED c"));
  }
  // A line longer than the watcher reads at a time, among short ones, in reads of any size.
  const std::string big(150'000, 'v');
  const std::string long_stream =
      "{\"type\":\"ADDED\",\"object\":{\"metadata\":{\"name\":\"a\"}}}\n"
      "{\"type\":\"MODIFIED\",\"object\":{\"metadata\":{\"name\":\"b\",\"annotations\":{\"k\":\"" +
      big + "\"}}}}\n{\"type\":\"DELETED\",\"object\":{\"metadata\":{\"name\":\"c\"}}}\n";
  for (size_t step : {4096, 65'536, 70'000, 1 << 20}) {
    SCOPED_TRACE(step);
    auto w = NewStreamWatcher<Pod>(std::make_shared<TricklingBody>(long_stream, step), "pods", 1 << 20);
    std::vector<std::string> got;
    for (;;) {
      auto next = w->Next();
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      const auto& a = (*next)->Object.Metadata.Annotations;
      got.push_back((*next)->Object.Metadata.Name + " " +
                    std::to_string(a.contains("k") ? a.at("k").size() : 0));
    }
    EXPECT_THAT(got, ElementsAre("a 0", "b 150000", "c 0"));
  }
  // The cap holds for a line that arrives in pieces too.
  auto w = NewStreamWatcher<Pod>(std::make_shared<TricklingBody>(stream, 5), "pods", 40);
  auto over = w->Next();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "watch of pods: an event of more than 40 bytes");
}

}  // namespace
}  // namespace fq::platform::kubernetes
