// Enrichment: fields computed once per source and field, pod attributes from the pod listener,
// cloud metadata through lazily made clients, and the lifecycle.
#include "fq/graph/processors/enrichment/enrichment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fq/graph/processors/enrichment/cloud_clients.h"
#include "fq/net/http_server.h"
#include "graph/processors/fixture.h"

namespace fq::graph::processors::enrichment {
namespace {

using ::testing::HasSubstr;

// Listings may come from a second thread while the test's own thread works, so the overridden
// methods that touch shared state take the mutex. The tests read and set the fields directly at
// moments when no look-up is running.
class FakePodListener final : public model::PodListener {
 public:
  std::vector<model::Pod> GetPodList() override {
    std::lock_guard lock(mu);
    ++listings;
    return pods;
  }
  // Left empty, so a pod can be found only through GetPodList, and the listings counter sees each
  // such look-up.
  std::map<std::string, model::Pod> GetPodMap() override { return {}; }
  std::map<std::string, model::K8sController> GetRootControllerMap() override {
    std::lock_guard lock(mu);
    return controllers;
  }
  std::string Name() const override { return "fake-pods"; }
  Result<void> Stop(const Context&) override { return {}; }
  Result<void> SubscribeToPodListener(std::string_view who, bool, bool) override {
    std::lock_guard lock(mu);
    subscribed.emplace_back(who);
    return {};
  }
  Result<void> UnsubscribeFromPodListener(std::string_view) override {
    std::lock_guard lock(mu);
    ++unsubscribed;
    return {};
  }

  std::mutex mu;
  std::vector<model::Pod> pods;
  std::map<std::string, model::K8sController> controllers;
  std::vector<std::string> subscribed;
  int unsubscribed = 0;
  int listings = 0;
};

// Echoes the key back, so a test can tell from the value which key was asked for, and notes
// whether the context it was given had a deadline.
class FakeMetadata final : public MetadataClient {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    had_deadline = ctx.Deadline().has_value();
    return "meta:" + std::string(key);
  }
  void Stop() override { ++stops; }
  bool had_deadline = false;
  int stops = 0;
};

// One processor's surroundings: the run of fakes, the pod listener and the metadata client. The
// client factory made in View captures this object, so an Enrich must outlive the processors made
// from it and must not be moved.
struct Enrich {
  testing::ProcessorRun run;
  std::shared_ptr<FakePodListener> pods = std::make_shared<FakePodListener>();
  std::shared_ptr<FakeMetadata> ec2 = std::make_shared<FakeMetadata>();
  std::atomic<int> ec2_attempts{0};
  bool ec2_fails = false;

  ProcessorRuntime View() {
    ProcessorRuntime rt{run.View(), {}};
    rt.services.pod_listener = pods;
    // Counts the attempt before deciding its outcome, so failures are counted too. ec2_fails is
    // read at the time of the call, which lets a test repair the service after the processor
    // exists.
    rt.services.ec2_client = [this]() -> Result<std::shared_ptr<MetadataClient>> {
      ++ec2_attempts;
      if (ec2_fails) return Error("failed to create ec2 client: no metadata service");
      return std::shared_ptr<MetadataClient>(ec2);
    };
    return rt;
  }
  // Returns a processor that is already started, or null after recording a test failure. Tests
  // that need one in its unstarted state call NewProcessor themselves.
  std::shared_ptr<frame::StreamProcessor> Make(std::vector<EnrichmentField> fields) {
    auto p = NewProcessor(View(), "en", {.Fields = std::move(fields)});
    EXPECT_TRUE(p) << p.error().message();
    if (p) (*p)->Start(Background());
    return p ? *p : nullptr;
  }
  // The source name goes in under __short_src_name, the part of the cache key that the caching
  // test varies. The extra fields are set on the data map, where expressions read them as item.x
  // and tests read the results back.
  std::unique_ptr<item::Item> Item(std::string_view source, ValueMap fields = {}) {
    auto item = run.factory->CreateLogItem(Value(ValueMap{{"__short_src_name", Value(source)}}),
                                           "line", TextMap{});
    for (const auto& [k, v] : fields) item->GetData()->Set(k, v);
    return item;
  }
};

std::string Text(item::Item& item, std::string_view key) {
  auto* v = item.GetData()->Find(key);
  return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
}

model::OwnerReference Owner(std::string kind, std::string name) {
  model::OwnerReference owner;
  owner.Kind = std::move(kind);
  owner.Name = std::move(name);
  return owner;
}

// The owner's name ends in a hash-like part, as a ReplicaSet made by a Deployment has. The logical
// name is expected to drop it: "web-7d9c8b6f5d" becomes "web".
model::Pod WebPod() {
  model::Pod pod;
  pod.Name = "web-7d9c8b6f5d-abcde";
  pod.Namespace = "shop";
  pod.UID = "uid-1";
  pod.NodeName = "node-a";
  pod.Labels = {{"app", "web"}};
  pod.OwnerReferences = {Owner("ReplicaSet", "web-7d9c8b6f5d")};
  return pod;
}

TEST(Enrichment, WritesFieldsUnlessPresent) {
  struct Case {
    std::string name;
    ValueMap fields;
    bool override_if_exists;
    std::string want;
  };
  // A field that is present but null counts as absent and is filled in even without the override
  // flag. A real value is replaced only when the flag is set.
  const Case cases[] = {
      {"absent", {}, false, "computed"},
      {"present", {{"env", Value("kept")}}, false, "kept"},
      {"present but null", {{"env", Value()}}, false, "computed"},
      {"override", {{"env", Value("kept")}}, true, "computed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enrich e;
    // The inner quotes belong to the expression: it is a string literal that evaluates to the text
    // computed.
    auto p = e.Make({{"env", R"("computed")", c.override_if_exists}});
    ASSERT_TRUE(p);
    auto item = e.Item("s", c.fields);
    auto r = p->Process(Background(), *item);
    EXPECT_FALSE(r.Err());
    EXPECT_EQ(Text(*item, "env"), c.want);
  }
}

TEST(Enrichment, NoFieldsPassesWithoutCounting) {
  Enrich e;
  auto p = e.Make({});
  auto item = e.Item("s");
  EXPECT_FALSE(p->Process(Background(), *item).ShouldStop());
  auto h = p->Health();
  // With no fields to compute, an item is neither a hit nor a miss, so the processed count stays
  // at zero. Health here lists the counter under its full label and has no ratio entry, unlike the
  // decoders' layout.
  EXPECT_EQ(*h.Metrics.Find("num_logs_processed_count"), Value(0.0));
  EXPECT_NE(h.Metrics.Find("en-enrichment.hit_count.one_hour"), nullptr);
  EXPECT_EQ(h.Metrics.Find(frame::kRatioKey), nullptr);
}

TEST(Enrichment, CachesPerSourceAndField) {
  Enrich e;
  auto p = e.Make({{"copy", "item.x", false}});
  auto first = e.Item("a", {{"x", Value("one")}});
  auto second = e.Item("a", {{"x", Value("two")}});
  auto other = e.Item("b", {{"x", Value("three")}});
  // The order matters: the first item of source "a" fills the cache that the second one then
  // reads. Source "b" has an entry of its own and computes "three".
  for (auto* item : {first.get(), second.get(), other.get()}) {
    EXPECT_FALSE(p->Process(Background(), *item).Err());
  }
  EXPECT_EQ(Text(*first, "copy"), "one");
  EXPECT_EQ(Text(*second, "copy"), "one");  // the source's cached value
  EXPECT_EQ(Text(*other, "copy"), "three");
  // An entry not used for ten minutes is computed anew.
  e.run.clock.Advance(std::chrono::minutes(11));
  // Eleven minutes have passed on the fake clock, more than the ten an unused entry lives, so x is
  // read again and gives "four" instead of the cached "one".
  auto later = e.Item("a", {{"x", Value("four")}});
  p->Process(Background(), *later);
  EXPECT_EQ(Text(*later, "copy"), "four");
}

TEST(Enrichment, FailuresAreCountedAndKept) {
  Enrich e;
  // Reading a member of something the item does not have is an evaluation error, not a null. The
  // item is stopped and the message quotes the expression as it was written.
  auto p = e.Make({{"f", "item.missing.deeper", false}});
  auto item = e.Item("s");
  auto r = p->Process(Background(), *item);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.ShouldStop());
  EXPECT_THAT(r.Err()->message(),
              HasSubstr("failed to evaluate expression: item.missing.deeper, err:"));
  auto h = p->Health();
  EXPECT_THAT(std::string(*h.Metrics.Find("last_error")->AsText()),
              HasSubstr("failed to evaluate expression"));
  EXPECT_EQ(p->Count(frame::kMissCount), 1);
  // Another data type is a failure too.
  auto metric = e.run.Metric();
  EXPECT_TRUE(p->Process(Background(), *metric).Err());
  EXPECT_EQ(p->Count(frame::kMissCount), 2);
}

TEST(Enrichment, RefusesItemsWhileStoppedAndRebuildsOnRestart) {
  Enrich e;
  auto made = NewProcessor(e.View(), "en", {.Fields = {{"f", R"("v")", false}}});
  ASSERT_TRUE(made);
  auto p = *made;
  auto item = e.Item("s");
  // Differs from a failed evaluation in two ways: the result carries an error but does not stop
  // the item, and the last error stays "<nil>". The miss is counted all the same.
  auto r = p->Process(Background(), *item);  // never started
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err()->message(), "enrichment buffer processor is not in running state");
  EXPECT_FALSE(r.ShouldStop());  // the item goes on unchanged
  EXPECT_EQ(Text(*item, "f"), "<none>");
  EXPECT_EQ(p->Count(frame::kMissCount), 1);
  EXPECT_EQ(*p->Health().Metrics.Find("last_error"), Value("<nil>"));

  // Starting subscribes to the pod listener under a name built from the node name and suffix, and
  // stopping gives the subscription back.
  p->Start(Background());
  EXPECT_EQ(e.pods->subscribed, std::vector<std::string>{"Poder-en-enrichment"});
  p->Stop(Background());
  EXPECT_EQ(e.pods->unsubscribed, 1);
  // A second start after a stop must make the processor fully usable again, so an item is sent
  // through and not just the running flag checked.
  p->Start(Background());
  auto again = e.Item("s");
  EXPECT_FALSE(p->Process(Background(), *again).Err());
  EXPECT_EQ(Text(*again, "f"), "v");
  p->Stop(Background());
}

TEST(Enrichment, BadExpressionFailsCreation) {
  Enrich e;
  // The expression is parsed when the processor is made, so a syntax error shows up at creation
  // and not with the first item.
  auto p = NewProcessor(e.View(), "en", {.Fields = {{"f", "item.(", false}}});
  EXPECT_FALSE(p);
}

TEST(Poder, AnswersPodAttributes) {
  Enrich e;
  auto web = WebPod();
  // Three pods that differ in their owner. The first has a ReplicaSet name with a hash, the second
  // one whose last part is an ordinary word, the third no owner at all. The second makes sure that
  // the logical name does not simply lose whatever follows the last dash.
  auto front = web;
  front.UID = "uid-2";
  front.OwnerReferences = {Owner("ReplicaSet", "web-frontend")};
  auto bare = web;
  bare.UID = "uid-3";
  bare.OwnerReferences.clear();
  e.pods->pods = {web, front, bare};
  DefaultPoder poder(e.pods, e.run.log.logger, e.run.clock, false, "Poder-x");
  struct Case {
    std::string uid, attribute, want, error;
  };
  // Something a known pod does not have, such as an owner or a label, is an empty string and no
  // error. Only an attribute name that is not recognised fails: "k8s_label" is neither one of the
  // fixed names nor has the "k8s_labels." prefix.
  const Case cases[] = {
      {"uid-1", "k8s_pod_name", "web-7d9c8b6f5d-abcde", ""},
      {"uid-1", "k8s_namespace", "shop", ""},
      {"uid-1", "k8s_node_name", "node-a", ""},
      {"uid-1", "k8s_controller_kind", "ReplicaSet", ""},
      {"uid-1", "k8s_controller_name", "web-7d9c8b6f5d", ""},
      {"uid-1", "k8s_controller_logical_name", "web", ""},
      {"uid-2", "k8s_controller_logical_name", "web-frontend", ""},
      {"uid-3", "k8s_controller_name", "", ""},
      {"uid-3", "k8s_controller_kind", "", ""},
      {"uid-1", "k8s_labels.app", "web", ""},
      {"uid-1", "k8s_labels.tier", "", ""},
      {"uid-1", "k8s_label", "", "invalid podAttributeName: k8s_label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + " " + c.attribute);
    auto v = poder.GetValue(c.uid, c.attribute);
    if (!c.error.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.want);
    }
  }
  // Pods found once are not listed again; a root controller wins over the owner.
  const int listings = e.pods->listings;
  // Added after uid-1 has been looked up, so the answers below show that the controller map is
  // consulted afresh for a pod that is already known. The owner alone would have given
  // "ReplicaSet".
  e.pods->controllers["uid-1"] = {"web", "Deployment"};
  EXPECT_EQ(*poder.GetValue("uid-1", "k8s_controller_kind"), "Deployment");
  EXPECT_EQ(*poder.GetValue("uid-1", "k8s_controller_logical_name"), "web");
  EXPECT_EQ(e.pods->listings, listings);
}

TEST(Poder, MissingPodTimesOutOnTheClock) {
  Enrich e;
  DefaultPoder poder(e.pods, e.run.log.logger, e.run.clock, false, "Poder-x");
  // The number of timers already waiting on the clock, so that the loop below can wait for exactly
  // one more.
  const size_t armed = e.run.clock.Armed();
  auto result =
      std::async(std::launch::async, [&] { return poder.GetValue("nope", "k8s_pod_name"); });
  // Lets the look-up arm its timer before moving the clock. An advance made too early would not
  // count towards that wait and the look-up would hang. Five rounds of one second give the
  // 5000000000 nanoseconds and the 5 tries in the message.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(e.run.clock.WaitForArmed(armed + 1));
    e.run.clock.Advance(std::chrono::seconds(1));
  }
  auto v = result.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "failed to get pod details for podID: nope, err: no pod found with podID nope after "
            "listing for 5000000000 duration and trying 5 times");
}

TEST(Enrichment, OneMissingPodDoesNotStallOtherSources) {
  Enrich e;
  e.pods->pods = {WebPod()};
  auto p = e.Make({{"pod", R"(from_k8s(item.uid, "k8s_pod_name"))", false}});
  const size_t armed = e.run.clock.Armed();
  auto stuck = e.Item("a", {{"uid", Value("missing")}});
  auto waiting = std::async(std::launch::async, [&] { return p->Process(Background(), *stuck); });
  // Makes sure the look-up for source "a" is really blocked before the other sources are tried;
  // otherwise they might finish first and the test would prove nothing.
  ASSERT_TRUE(e.run.clock.WaitForArmed(armed + 1));  // parked in the listing loop
  // These run on the test's own thread while the clock stands still. If the blocked look-up held a
  // lock they need, the loop would never end.
  for (std::string_view source : {"b", "c"}) {
    auto item = e.Item(source, {{"uid", Value("uid-1")}});
    EXPECT_FALSE(p->Process(Background(), *item).Err());
    EXPECT_EQ(Text(*item, "pod"), "web-7d9c8b6f5d-abcde");
  }
  // A wait of zero only polls. The timeout shows that source "a" was still blocked while "b" and
  // "c" were served.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The number of advances does not matter here, so the clock is pushed until the look-up gives
  // up. Yielding gives the waiting thread a chance to run between two steps.
  while (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    e.run.clock.Advance(std::chrono::seconds(1));
    std::this_thread::yield();
  }
  auto r = waiting.get();
  ASSERT_TRUE(r.Err());
  EXPECT_THAT(r.Err()->message(), HasSubstr("no pod found with podID missing"));
}

TEST(Enrichment, MetadataClientsAreLazyAndRefuseCredentials) {
  Enrich e;
  e.ec2_fails = true;
  auto p = e.Make({{"zone", R"(ec2_metadata("placement/availability-zone"))", false}});
  // The same source and field fail twice and the factory is called both times, so neither the
  // failed client nor the failed value is cached. The factory's own text appears after the
  // processor's prefix, hence the repeated "failed to create ec2 client".
  for (int i = 0; i < 2; ++i) {
    auto item = e.Item("s");
    auto r = p->Process(Background(), *item);
    ASSERT_TRUE(r.Err());
    EXPECT_THAT(r.Err()->message(),
                HasSubstr("failed to get ec2 metadata for key: placement/availability-zone, err: "
                          "failed to create ec2 client, err: failed to create ec2 client: no "
                          "metadata service"));
  }
  EXPECT_EQ(e.ec2_attempts, 2);  // tried again after the failure
  e.ec2_fails = false;
  auto ok = e.Item("s");
  EXPECT_FALSE(p->Process(Background(), *ok).Err());
  EXPECT_EQ(Text(*ok, "zone"), "meta:placement/availability-zone");
  // The test passes in a plain Background(), so the deadline the client saw was added on the way
  // to it.
  EXPECT_TRUE(e.ec2->had_deadline);

  // Three spellings of a credential path: relative, with the full /latest/meta-data/ prefix, and
  // the instance's identity credentials. The factory works by now, so the error comes from the
  // refusal and not from a missing client.
  for (std::string_view key :
       {"iam/security-credentials/role", "/latest/meta-data/iam/security-credentials/",
        "identity-credentials/ec2/security-credentials/ec2-instance"}) {
    SCOPED_TRACE(key);
    auto q = e.Make({{"secret", Sprintf(R"(ec2_metadata("%s"))", key), false}});
    auto item = e.Item("t");
    auto r = q->Process(Background(), *item);
    ASSERT_TRUE(r.Err());
    EXPECT_THAT(r.Err()->message(), HasSubstr("refusing to read the credential metadata path"));
    EXPECT_EQ(Text(*item, "secret"), "<none>");
  }
  // The check also covers the dotted GCP spelling, where a service account's token is the secret
  // and the zone is not.
  EXPECT_TRUE(IsCredentialMetadataKey("instance.service-accounts.default.token"));
  EXPECT_FALSE(IsCredentialMetadataKey("instance.zone"));
  p->Stop(Background());
  // Stopping the processor also stops the client it had obtained, once.
  EXPECT_EQ(e.ec2->stops, 1);
}

// The run's factories make real clients: GCP attributes come from the metadata server (asked
// with its flavour header), an EC2 client that cannot learn its region fails each look-up.
TEST(Enrichment, CloudClientFactoriesReachTheMetadataServices) {
  net::HttpServer server({.address = "127.0.0.1", .threads = 2});
  const std::map<std::string, std::string> values = {
      {"project/project-id", "shop-prod"},
      {"instance/hostname", "vm-1.c.shop-prod.internal"},
      {"instance/zone", "projects/123/zones/europe-west1-b"},
      {"instance/id", "4242"},
      {"instance/name", "vm-1"},
      {"instance/tags", R"(["db"])"},
      {"instance/attributes/cluster-name", "gke-eu"}};
  // Strips the metadata root from the path and looks the rest up; a path outside that root is
  // treated as unknown. The header is checked before the look-up result, so a request without the
  // flavour header gets 403 even for a key that exists.
  server.Handle("GET", "/", [&values](const net::ServerRequest& req, net::ServerResponse& resp) {
    const std::string_view root = "/computeMetadata/v1/";
    auto it = req.path.starts_with(root) ? values.find(req.path.substr(root.size())) : values.end();
    if (req.header.Get("Metadata-Flavor") != "Google") {
      resp.status = 403;
    } else if (it == values.end()) {
      resp.status = 404;
    } else {
      resp.body = it->second;
    }
  });
  ASSERT_TRUE(server.Start());
  Enrich e;
  auto rt = e.View();
  platform::cloud::GCPSettings gcp;
  // The endpoint ends in a slash and matches the root the handler strips, so the keys in the table
  // are relative to it.
  gcp.endpoint = server.URL() + "/computeMetadata/v1/";
  rt.services.gcp_client = GCPClientFactory(gcp);
  platform::cloud::EC2Settings ec2;
  ec2.metadata_endpoint = server.URL();  // answers 404 to the region
  rt.services.ec2_client = EC2ClientFactory(ec2);
  auto p = NewProcessor(rt, "en",
                        {.Fields = {{"zone", R"(gcp_metadata("zone"))", false},
                                    {"az", R"(ec2_metadata("placement/availability-zone"))",
                                     false}}});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Start(Background()));
  auto item = e.Item("s");
  auto r = (*p)->Process(Background(), *item);
  // The server answers with the full resource path "projects/123/zones/europe-west1-b" and only
  // its last part is written. The field is there although the EC2 field of the same item fails,
  // and the result still reports that failure.
  EXPECT_EQ(Text(*item, "zone"), "europe-west1-b");
  ASSERT_TRUE(r.Err());
  EXPECT_THAT(r.Err()->message(), HasSubstr("failed to create ec2 client"));
  (void)(*p)->Stop(Background());
  server.Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace fq::graph::processors::enrichment
