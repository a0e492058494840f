// The pod fields of discovered sources and the order and failure handling of the enrichment
// step, with a pod listener the tests fill and the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/workflow/discovery/enrichment.h"
#include "fq/workflow/discovery/watcher.h"
#include "model/fake_run.h"

namespace fq::workflow::discovery {
namespace enrichment_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pods are found through GetPodList alone, as the pod map stays empty. The root controllers are
// keyed by pod UID, and the calls to list, subscribe and unsubscribe are recorded for the tests to
// count.
class FakePods final : public model::PodListener {
 public:
  std::vector<model::Pod> GetPodList() override {
    std::lock_guard lock(mu);
    ++lists;
    return pods;
  }
  std::map<std::string, model::Pod> GetPodMap() override { return {}; }
  std::map<std::string, model::K8sController> GetRootControllerMap() override {
    std::lock_guard lock(mu);
    return roots;
  }
  std::string Name() const override { return "FakePods"; }
  Result<void> Stop(const Context&) override { return {}; }
  // Records the subscriber's name, with "+controllers" added when controllers were asked for. A
  // bare "Watcher-x" in an expectation therefore also says that they were not; the last flag is
  // not recorded.
  Result<void> SubscribeToPodListener(std::string_view who, bool controllers, bool) override {
    std::lock_guard lock(mu);
    subscriptions.push_back(std::string(who) + (controllers ? "+controllers" : ""));
    return {};
  }
  Result<void> UnsubscribeFromPodListener(std::string_view who) override {
    std::lock_guard lock(mu);
    unsubscriptions.push_back(std::string(who));
    return {};
  }
  // Swaps the whole list under the lock, since a lookup may be listing from another thread.
  void Set(std::vector<model::Pod> next) {
    std::lock_guard lock(mu);
    pods = std::move(next);
  }
  std::mutex mu;
  std::vector<model::Pod> pods;
  std::map<std::string, model::K8sController> roots;
  std::vector<std::string> subscriptions, unsubscriptions;
  int lists = 0;
};

// The values fit together: "uid-1" is the UID in the log path of PodLogSource, the owner's name is
// the pod's name without its last part, and the label has an underscore for a transformer to
// replace.
model::Pod WebPod() {
  model::Pod p;
  p.Name = "web-5d8f7c9b4-x2x9z";
  p.Namespace = "shop";
  p.UID = "uid-1";
  p.NodeName = "node-a";
  p.Labels = {{"app", "web_frontend"}};
  p.OwnerReferences = {{"ReplicaSet", "web-5d8f7c9b4", "rs-uid", true}};
  return p;
}

model::K8sFieldMappings Mapping(std::string field, std::string attribute) {
  model::K8sFieldMappings m;
  m.FieldName = std::move(field);
  m.PodAttribute = std::move(attribute);
  return m;
}

// On the path below, the default pattern matches "shop" and "web" between the underscores and
// captures "uid-1", the UID of WebPod. Tests pass another pattern to get a different identifier,
// an empty one or no match.
model::SourceDef PodLogSource(std::string behaviour, std::vector<model::K8sFieldMappings> maps,
                              std::string pattern = R"(/pods/[^_]+_[^_]+_([^/]*)/)") {
  auto e = std::make_shared<model::Enrichments>();
  auto k8s = std::make_shared<model::FromK8s>();
  k8s->FieldMappings = std::move(maps);
  k8s->PodIdentifierPattern = std::move(pattern);
  e->FromK8s = k8s;
  e->FailureBehavior = std::move(behaviour);
  model::SourceDef d;
  d.Type = "K8s";
  d.Path = "/var/log/pods/shop_web_uid-1/web/0.log";
  d.Enrichments = e;
  return d;
}

// enrichment is built from pods, the run's clock and its logger, so it has to be declared after
// them.
struct Fixture {
  model::testing::FakeRun run;
  std::shared_ptr<FakePods> pods = std::make_shared<FakePods>();
  PodEnrichment enrichment{pods, "Watcher-x", run.clock, *run.log.logger, false, Background()};
};

// None of the three cases is an error: a source without enrichments, an empty pattern, and a
// pattern that matches but captures nothing. In the last one the group itself is empty and the x
// is optional, so "/pods/" alone satisfies it.
TEST(PodEnrichment, NoRecordOrNoPatternOrAnEmptyIdentifierSetsNothing) {
  Fixture f;
  model::TagsData tags;
  model::SourceDef plain;
  EXPECT_FALSE(PopulateEnrichmentFields(&f.enrichment, {}, tags, {}, plain).error);
  auto no_pattern = PodLogSource("skip_failing_fields", {Mapping("pod", "pod")}, "");
  EXPECT_FALSE(PopulateEnrichmentFields(&f.enrichment, {}, tags, {}, no_pattern).error);
  auto empty_id = PodLogSource("skip_failing_fields", {Mapping("pod", "pod")}, R"(/pods/()x?)");
  EXPECT_FALSE(PopulateEnrichmentFields(&f.enrichment, {}, tags, {}, empty_id).error);
  EXPECT_TRUE(tags.Tags.empty());
  // The pod listener is left alone until there is an identifier to look up.
  EXPECT_TRUE(f.pods->subscriptions.empty());
}

// Nine mappings give seven tags, since the pod has no team label and "unknown" is no known
// attribute. Both are passed over without an error.
TEST(PodEnrichment, MapsPodAttributesThroughTheirTransformersAndSubscribesOnce) {
  Fixture f;
  f.pods->Set({WebPod()});
  auto app = Mapping("app", "labels.app");
  // Replaces underscores with dashes, so the label "web_frontend" ends up as the tag
  // "web-frontend".
  app.Transformers.push_back(*model::NewTransformer("_", "-", "replace"));
  auto def =
      PodLogSource("skip_failing_fields",
                   {Mapping("pod", "pod"), Mapping("ns", "namespace"), Mapping("node", "node"), app,
                    Mapping("team", "labels.team"), Mapping("owner", "controllerName"),
                    Mapping("logical", "controllerLogicalName"), Mapping("kind", "controllerKind"),
                    Mapping("x", "unknown")});
  model::TagsData tags;
  auto r = PopulateEnrichmentFields(&f.enrichment, {}, tags, {}, def);
  EXPECT_FALSE(r.error) << r.error->message();
  // The three controller fields come from the owner reference here, as no root controller is known
  // yet. The logical name is the owner's name without its hash, so "web-5d8f7c9b4" becomes "web".
  EXPECT_EQ(tags.Tags, (std::map<std::string, std::string>{{"pod", "web-5d8f7c9b4-x2x9z"},
                                                           {"ns", "shop"},
                                                           {"node", "node-a"},
                                                           {"app", "web-frontend"},
                                                           {"owner", "web-5d8f7c9b4"},
                                                           {"logical", "web"},
                                                           {"kind", "ReplicaSet"}}))
      << "a missing label and an unknown attribute set nothing";
  // The key is the pod's UID. Once there is an entry, the kind changes from the direct owner's
  // ReplicaSet to the root's Deployment.
  f.pods->roots["uid-1"] = {"web", "Deployment"};
  // A second, empty set of tags, so that values left from the first call cannot satisfy the check.
  model::TagsData again;
  PopulateEnrichmentFields(&f.enrichment, {}, again, {}, def);
  EXPECT_EQ(again.Tags.at("kind"), "Deployment") << "the root controller when known";
  EXPECT_THAT(f.pods->subscriptions, ElementsAre("Watcher-x")) << "subscribed once";
  f.enrichment.Unsubscribe();
  // The second call has no subscription left to end and must not reach the listener, so one
  // unsubscription is recorded.
  f.enrichment.Unsubscribe();
  EXPECT_THAT(f.pods->unsubscriptions, ElementsAre("Watcher-x"));
}

// The pattern uses the named group form (?P<uid>...), which the default grammar of std::regex does
// not accept, so the enrichment must use an engine that does.
TEST(PodEnrichment, ThePodIdentifierPatternIsOfTheConfigurationsRegexDialect) {
  Fixture f;
  f.pods->Set({WebPod()});
  model::TagsData tags;
  auto named = PodLogSource("stop_enrichment", {Mapping("pod", "pod")},
                            R"(/pods/[^_]+_[^_]+_(?P<uid>[^/]+)/)");
  auto r = PopulateEnrichmentFields(&f.enrichment, {}, tags, {}, named);
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(tags.Tags["pod"], "web-5d8f7c9b4-x2x9z") << "a named group is the identifier";

  struct Case {
    std::string behaviour;
    bool drop;
  };
  // Both behaviours report the same error and set no tags; they differ only in whether the source
  // is dropped. A pattern that does not match fails at once, so the clock need not move, unlike
  // with a pod that is not found.
  for (const Case& c : {Case{"stop_enrichment", false}, Case{"drop_source", true}}) {
    SCOPED_TRACE(c.behaviour);
    auto unmatched = PodLogSource(c.behaviour, {Mapping("pod", "pod")}, "/nowhere/(x)");
    model::TagsData none;
    auto out = PopulateEnrichmentFields(&f.enrichment, {}, none, {}, unmatched);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(),
              "failed to populate enrichment from_k8s fields, err: could not captured from value "
              "/var/log/pods/shop_web_uid-1/web/0.log with pattern /nowhere/(x)");
    EXPECT_EQ(out.drop, c.drop);
    EXPECT_TRUE(none.Tags.empty());
  }
}

// Runs the step in a thread while the clock passes the 10 s lookup, one listing a second.
EnrichResult RunPastTheLookup(Fixture& f, const EnrichmentParts& parts, model::TagsData& tags,
                              const model::SourceDef& def) {
  // The lookup waits on the fake clock, so it runs in a thread while this one moves the time. out
  // and tags may be read only after the join.
  EnrichResult out;
  std::thread t([&] { out = PopulateEnrichmentFields(&f.enrichment, parts, tags, {}, def); });
  for (int i = 0; i < 10; ++i) {
    // Waits until the lookup has armed its timer. Advancing earlier would pass the second before
    // anyone waits for it, and the lookup would then lack a step at the end.
    EXPECT_TRUE(f.run.clock.WaitForArmed(1));
    f.run.clock.Advance(1s);
  }
  t.join();
  return out;
}

// The pattern takes "uid-" out of the capture, so the lookup searches for "1" while the only pod
// is "uid-1" and runs for its full ten seconds.
TEST(PodEnrichment, SkippingFailingFieldsStillRunsTheDynamicPartAndReportsTogether) {
  Fixture f;
  f.pods->Set({WebPod()});  // not the pod the path names
  auto def = PodLogSource("skip_failing_fields", {Mapping("pod", "pod")},
                          R"(/pods/[^_]+_[^_]+_uid-([^/]*)/)");  // "1", not "uid-1"
  // The source holds its enrichments as const, but PodLogSource created the object as non-const,
  // so writing through the cast is allowed.
  std::const_pointer_cast<model::Enrichments>(def.Enrichments)->DynamicFields =
      std::make_shared<model::DynamicFields>();
  EnrichmentParts parts;
  // Sets a tag and then fails, which shows that a tag set before the failure is kept and that this
  // error is joined to the one from the pod lookup.
  parts.dynamic = [](const model::DynamicFields&, std::string_view, model::TagsData& tags,
                     const ingest::discovery::AttributeMap&) -> Result<void> {
    tags.Tags["dyn"] = "d";
    return Errorf("dynamic broke");
  };
  model::TagsData tags;
  auto r = RunPastTheLookup(f, parts, tags, def);
  EXPECT_FALSE(r.drop);
  ASSERT_TRUE(r.error);
  // The duration is printed in nanoseconds: 10000000000 is 10 s. With one listing a second that
  // makes the 10 tries, which the count of listings confirms.
  EXPECT_THAT(r.error->message(),
              HasSubstr("no pod found with podID 1 after listing for 10000000000 duration and "
                        "trying 10 times"));
  EXPECT_THAT(r.error->message(), HasSubstr("dynamic broke"));
  EXPECT_EQ(tags.Tags.at("dyn"), "d");
  EXPECT_EQ(f.pods->lists, 10);
}

// There is no pod at first, so the lookup runs out and the source is dropped. The drop must not
// mark the item as handled, or the second refresh would not announce it.
TEST(PodEnrichment, DropSourceDropsWhenThePodIsNotFoundAndTheWatcherTriesAgain) {
  model::testing::FakeRun run;
  auto pods = std::make_shared<FakePods>();
  WatcherRuntime rt;
  rt.run = run.Services();
  rt.pod_listener = pods;
  auto def = PodLogSource("drop_source", {Mapping("pod", "pod")});
  // Each listing returns the same single item, and PopulateSrcDef changes nothing, so the
  // definition keeps the path from PodLogSource. The strategy's name becomes part of the
  // watcher's, "Watcher-OneItem".
  struct OneItem final : ingest::discovery::Strategy {
    struct Item final : ingest::discovery::WatchItem {
      std::string ID() const override { return "/var/log/pods/shop_web_uid-1/web/0.log"; }
    };
    ingest::discovery::ItemAttributes GetCustomAttributes(
        const ingest::discovery::WatchItem&) override {
      return {};
    }
    Result<ingest::discovery::WatchItems> List() override {
      return ingest::discovery::WatchItems{std::make_shared<Item>()};
    }
    std::string Name() const override { return "OneItem"; }
    void PopulateSrcDef(model::SourceDef&, const ingest::discovery::WatchItem&) override {}
    void Stop() override {}
  };
  rt.strategy =
      [](const model::SourceDef&) -> Result<std::shared_ptr<ingest::discovery::Strategy>> {
    return std::shared_ptr<ingest::discovery::Strategy>(std::make_shared<OneItem>());
  };
  WatcherCache cache;
  auto w = NewWatcher(cache, rt, def);
  ASSERT_TRUE(w) << w.error().message();
  auto q = std::make_shared<PipelineQueue>(8);
  (*w)->AddRuleDef("wf", q, {}, {}, {}, {});
  // The refresh blocks in the pod lookup until the clock has passed ten seconds, so it runs in a
  // thread while the test advances the time.
  std::thread t([&] { (*w)->Refresh(); });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(run.clock.WaitForArmed(1));
    run.clock.Advance(1s);
  }
  t.join();
  EXPECT_FALSE(q->TryReceive()) << "dropped";
  EXPECT_THAT((*w)->Health().Metrics.Find("last_error")->String(),
              HasSubstr("failed to populate enrichment from_k8s fields, err: no pod found"));
  // Now the first listing finds the pod, so the next refresh can run on the test's own thread
  // without any step of the clock.
  pods->Set({WebPod()});
  (*w)->Refresh();
  auto op = q->TryReceive();
  ASSERT_TRUE(op) << "tried again at the next listing";
  EXPECT_EQ(op->Operation, "Add");
  // Two refreshes share one subscription, made under the watcher's name.
  EXPECT_THAT(pods->subscriptions, ElementsAre("Watcher-OneItem"));
}

}  // namespace enrichment_test
}  // namespace fq::workflow::discovery
