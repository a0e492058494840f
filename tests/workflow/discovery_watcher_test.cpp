// The workflow road's source watcher against a scripted strategy, queues the tests read (or never
// read), a fake aggregator and the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/ingest/attributes/provider.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/workflow/discovery/watcher.h"
#include "model/fake_run.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fq::workflow::discovery {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A watch item that is nothing but its ID. Two listings can hold different Item objects with the
// same ID, which lets the tests check that a source is recognised by its ID and not by its object.
struct Item final : ingest::discovery::WatchItem {
  explicit Item(std::string id) : id(std::move(id)) {}
  std::string ID() const override { return id; }
  std::string id;
};

// The listing is whatever the test last gave to Set. The mutex covers the IDs, the counter and the
// remembered items, because a started watcher lists on a thread other than the test's. Tests write
// fail and reuse without the lock, so change them only while no listing can be running.
class ScriptedStrategy final : public ingest::discovery::Strategy {
 public:
  ingest::discovery::ItemAttributes GetCustomAttributes(
      const ingest::discovery::WatchItem& item) override {
    // The first map ends up in the source's custom tags (as "item"), and the third is what the
    // enrich callback receives as its hidden attributes.
    return {{{"item", item.ID()}}, {{"logical", "l"}}, {{"hidden", "h"}}};
  }
  Result<ingest::discovery::WatchItems> List() override {
    std::lock_guard lock(mu);
    // Counted before the failure check, so a listing that fails is counted too.
    ++lists;
    if (fail) return Errorf("listing broke");
    // The same items again for the same IDs, as the file strategy hands them when nothing
    // changed.
    if (reuse && !last.empty() && ids == last_ids) return last;
    ingest::discovery::WatchItems out;
    // Repeated IDs are kept: {"A", "B", "B"} gives three items, two of them with the same ID, so
    // dropping the duplicate is left to the watcher.
    for (const auto& id : ids) out.push_back(std::make_shared<Item>(id));
    last = out;
    last_ids = ids;
    return out;
  }
  std::string Name() const override { return "Scripted"; }
  void PopulateSrcDef(model::SourceDef& def, const ingest::discovery::WatchItem& item) override {
    // The ID doubles as the path. That is why the operations in these tests read "Add wf A", and
    // why an ID such as "/logs/web" can be matched by a path pattern.
    def.Path = item.ID();
  }
  void Stop() override { ++stops; }
  // Replaces the whole listing; the watcher learns of it at its next listing, by Refresh or by its
  // ticker.
  void Set(std::vector<std::string> next) {
    std::lock_guard lock(mu);
    ids = std::move(next);
  }
  int Lists() {
    std::lock_guard lock(mu);
    return lists;
  }

  std::mutex mu;
  std::vector<std::string> ids;
  bool fail = false;
  // When true, List returns the previous item objects as long as the IDs are unchanged and the
  // last listing was not empty.
  bool reuse = false;
  ingest::discovery::WatchItems last;
  std::vector<std::string> last_ids;
  int lists = 0;
  std::atomic<int> stops{0};
};

// An aggregator that records each call and then fails it, at once or after the caller's deadline,
// so a test can show that operations still reach the queue.
class FakeAggregator final : public PipelineAnnouncer {
 public:
  Result<void> AddPipelineDef(const Context& ctx, const Announcement& a) override {
    return Answer(ctx, "add " + a.workflow + " " + a.source.Path);
  }
  Result<void> RemovePipelineDef(const Context& ctx, const Announcement& a) override {
    return Answer(ctx, "remove " + a.workflow + " " + a.source.Path);
  }
  Result<void> Answer(const Context& ctx, std::string call) {
    {
      // The lock is held for the recording only. Holding it through the wait below would block a
      // second caller on the mutex, where its own deadline could not free it.
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    if (hang) {
      // Ends only when the caller's context is done, so a test that sets hang must also move the
      // clock past the deadline.
      ctx.Done().Wait();
      return Errorf("deadline exceeded");
    }
    return Errorf("aggregator unreachable");
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool hang = false;
};

model::SourceDef Template(std::string type = "Docker") {
  model::SourceDef d;
  d.Type = std::move(type);
  d.Containers.Include = {"image=a", "image=b"};
  return d;
}

// One cache and one strategy per test. Every runtime it builds hands out the same strategy object,
// so even watchers of different inputs see the same listing.
struct Fixture {
  model::testing::FakeRun run;
  WatcherCache cache;
  std::shared_ptr<ScriptedStrategy> strategy = std::make_shared<ScriptedStrategy>();
  int made = 0;

  WatcherRuntime Runtime() {
    WatcherRuntime rt;
    rt.run = run.Services();
    rt.host = "host1";
    // The callback captures this fixture, so neither the runtime nor a watcher that may still call
    // it can outlive the fixture.
    rt.strategy =
        [this](const model::SourceDef&) -> Result<std::shared_ptr<ingest::discovery::Strategy>> {
      // Counts how often a strategy was asked for; a watcher found in the cache must leave it
      // unchanged.
      ++made;
      return std::shared_ptr<ingest::discovery::Strategy>(strategy);
    };
    return rt;
  }
  std::shared_ptr<Watcher> Make(WatcherRuntime rt) {
    // Goes through the fixture's cache with the same template each time, so a second call returns
    // the first watcher for as long as the cache holds it.
    auto w = NewWatcher(cache, rt, Template());
    // An EXPECT because gtest's ASSERT macros need a function returning void; a failure here is
    // reported, but the next line still dereferences the result.
    EXPECT_TRUE(w) << w.error().message();
    return *w;
  }
};

// The default capacity is well above what a test leaves unread. This matters because Refresh often
// runs on the test's own thread, where nobody could drain a full queue.
std::shared_ptr<PipelineQueue> Queue(size_t capacity = 64) {
  return std::make_shared<PipelineQueue>(capacity);
}

void Register(Watcher& w, const std::string& workflow, const std::shared_ptr<PipelineQueue>& q) {
  model::RuleDef rule;
  rule.Name = "rule-" + workflow;
  w.AddRuleDef(workflow, q, {}, {}, rule, {});
}

// "<op> <workflow> <path>" for every operation waiting on the queue.
std::vector<std::string> Drain(PipelineQueue& q) {
  std::vector<std::string> out;
  // Takes what is already queued and does not wait. With a started watcher, first make sure that
  // the hand-over has happened, or the result may come back empty too early.
  while (auto op = q.TryReceive())
    out.push_back(op->Operation + " " + op->Workflow + " " + op->Source.Path);
  return out;
}

TEST(WorkflowWatcher, OnlyTheFourWatchedTypesHaveAWatcher) {
  Fixture f;
  auto w = NewWatcher(f.cache, f.Runtime(), Template("Exec"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "unsupported sourceType Exec");
  // The key is built from the input's selection, so templates with equal rules map to one watcher
  // and a different include list gives another.
  EXPECT_EQ(WatcherCache::Key(Template()), "{[image=a image=b] []}");
  model::SourceDef file;
  file.Type = "File";
  file.Path = "/logs/*.log";
  file.Files.Exclude = {"x", "y"};
  EXPECT_THAT(WatcherCache::Key(file), HasSubstr("|/logs/*.log|{[x y]}"));
  EXPECT_EQ(WatcherCache::Key(Template("Exec")), "");
}

TEST(WorkflowWatcher, WorkflowsOnTheSameInputShareAWatcherAndEachGetsEveryAddInOrder) {
  Fixture f;
  auto w = f.Make(f.Runtime());
  // The same template again gives the same pointer, and the strategy factory is not called a
  // second time.
  EXPECT_EQ(w, f.Make(f.Runtime()));
  EXPECT_EQ(f.made, 1) << "one strategy for the shared watcher";
  EXPECT_EQ(w->Name(), "Watcher-Scripted");
  auto q1 = Queue(), q2 = Queue();
  Register(*w, "wf1", q1);
  Register(*w, "wf2", q2);
  // Three entries but two distinct IDs, so each queue gets two additions.
  f.strategy->Set({"A", "B", "B"});
  w->Refresh();
  EXPECT_THAT(Drain(*q1), ElementsAre("Add wf1 A", "Add wf1 B")) << "an ID listed twice once";
  EXPECT_THAT(Drain(*q2), ElementsAre("Add wf2 A", "Add wf2 B"));

  f.strategy->fail = true;
  w->Refresh();
  EXPECT_TRUE(f.run.log.Has("Watcher-Scripted failed listing, err: listing broke"));
  EXPECT_TRUE(Drain(*q1).empty()) << "a failed listing keeps every source";
  f.strategy->fail = false;
  // The failed listing in between must not have cleared the known sources A and B; otherwise this
  // listing would add B again instead of only removing A.
  f.strategy->Set({"B"});
  w->Refresh();
  EXPECT_THAT(Drain(*q1), ElementsAre("Remove wf1 A"));
  f.strategy->Set({"A", "B"});
  w->Refresh();
  EXPECT_THAT(Drain(*q1), ElementsAre("Add wf1 A")) << "a returning item is a new source";
  // q2 was not drained after the last two listings, so both of their operations wait here, oldest
  // first.
  EXPECT_THAT(Drain(*q2), ElementsAre("Remove wf2 A", "Add wf2 A"));
  f.strategy->Set({});
  w->Refresh();
  auto removed = Drain(*q2);
  // Sorted because the order of removals within one listing is not part of what is checked.
  std::sort(removed.begin(), removed.end());
  EXPECT_THAT(removed, ElementsAre("Remove wf2 A", "Remove wf2 B"))
      << "an empty listing removes every source";
}

TEST(WorkflowWatcher, ALateRegistrationOnlyHearsOfLaterChanges) {
  Fixture f;
  auto w = f.Make(f.Runtime());
  auto q1 = Queue(), q2 = Queue();
  Register(*w, "wf1", q1);
  f.strategy->Set({"A"});
  w->Refresh();
  // A is already known when wf2 registers, and known sources are not replayed to it: the next
  // listing brings it B alone.
  Register(*w, "wf2", q2);
  f.strategy->Set({"A", "B"});
  w->Refresh();
  EXPECT_THAT(Drain(*q2), ElementsAre("Add wf2 B"));
}

TEST(WorkflowWatcher, ASourceDroppedByEnrichmentIsTriedAgainAndItsErrorTracked) {
  Fixture f;
  auto rt = f.Runtime();
  int calls = 0;
  rt.enrich = [&](model::TagsData& tags, const ingest::discovery::AttributeMap& hidden,
                  model::SourceDef&) {
    EXPECT_EQ(hidden.at("hidden"), "h");
    tags.Add("pod", "p1", "source");
    EnrichOutcome out;
    // Only the first try is dropped, with an error; the second passes, so the same listing gives
    // nothing at first and an Add the next time.
    if (++calls == 1) {
      out.drop = true;
      out.error = Errorf("no pod found");
    }
    return out;
  };
  auto w = f.Make(rt);
  auto health = w->Health();
  // Before any error the metric exists and reads "<nil>", so a reader of the health data finds the
  // key from the start.
  EXPECT_EQ(health.Metrics.Find("last_error")->String(), "<nil>");
  EXPECT_EQ(*health.Metrics.Find("error.count"), Value(0.0));
  EXPECT_EQ(health.Status, "ok");
  auto q = Queue();
  Register(*w, "wf", q);
  f.strategy->Set({"A"});
  w->Refresh();
  EXPECT_TRUE(Drain(*q).empty());
  health = w->Health();
  EXPECT_EQ(health.Metrics.Find("last_error")->String(), "no pod found");
  EXPECT_EQ(*health.Metrics.Find("error.count"), Value(1.0));
  EXPECT_EQ(*health.Metrics.Find("error.count.ten_minutes"), Value(1.0));
  EXPECT_EQ(health.Status, "ok") << "errors show in the metrics only";
  // The listing has not changed. The Add can come only because a dropped source is not remembered
  // as known.
  w->Refresh();
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf A"));
  // Exactly ten minutes later the error is outside the window: the total stays 1 while the
  // ten-minute count falls to 0.
  f.run.clock.Advance(10min);
  health = w->Health();
  EXPECT_EQ(*health.Metrics.Find("error.count"), Value(1.0));
  EXPECT_EQ(*health.Metrics.Find("error.count.ten_minutes"), Value(0.0))
      << "the error has left the ten-minute window";
}

// A strategy that hands the very same items again when nothing changed gets the same operations
// as one that makes new items at every listing: a source enrichment dropped is tried again, and
// the first listing that differs adds and removes as always.
TEST(WorkflowWatcher, TheSameItemsListedAgainChangeNothingButADroppedSourceIsTriedAgain) {
  Fixture f;
  f.strategy->reuse = true;
  auto rt = f.Runtime();
  int calls = 0;
  rt.enrich = [&](model::TagsData&, const ingest::discovery::AttributeMap&, model::SourceDef& d) {
    ++calls;
    EnrichOutcome out;
    // The first listing enriches A and B once each, so calls is at most 2 when B is tried,
    // whichever comes first. At the next listing calls is at least 3 and B passes.
    out.drop = d.Path == "B" && calls <= 2;  // dropped at its first try
    return out;
  };
  auto w = f.Make(rt);
  auto q = Queue();
  Register(*w, "wf", q);
  f.strategy->Set({"A", "B"});
  w->Refresh();
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf A"));
  w->Refresh();
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf B")) << "the dropped source tried again";
  // Once both sources are known, three more listings of the same items must not run enrichment
  // again, so the count has to stay where it is.
  const int tries = calls;
  for (int i = 0; i < 3; ++i) w->Refresh();
  EXPECT_TRUE(Drain(*q).empty());
  EXPECT_EQ(calls, tries);
  // The IDs differ now, so the strategy makes new objects even for B. B has kept its ID and must
  // get no operation.
  f.strategy->Set({"B"});
  w->Refresh();
  EXPECT_THAT(Drain(*q), ElementsAre("Remove wf A"));
  f.strategy->Set({"B", "A"});
  w->Refresh();
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf A"));
}

// A pod listener and a pod counter of the test's own.
class Pods final : public model::PodListener {
 public:
  // Only GetPodMap offers the test's pods; the list and the controller map stay empty.
  std::vector<model::Pod> GetPodList() override { return {}; }
  std::map<std::string, model::Pod> GetPodMap() override { return pods; }
  std::map<std::string, model::K8sController> GetRootControllerMap() override { return {}; }
  std::string Name() const override { return "pods"; }
  Result<void> Stop(const Context&) override { return {}; }
  Result<void> SubscribeToPodListener(std::string_view who, bool, bool) override {
    subscribers.emplace_back(who);
    return {};
  }
  Result<void> UnsubscribeFromPodListener(std::string_view) override { return {}; }
  std::map<std::string, model::Pod> pods;
  std::vector<std::string> subscribers;
};
class Counts final : public model::PodCounter {
 public:
  std::string Name() const override { return "counts"; }
  void RegisterPodInfo(std::string_view key, const std::set<model::PodInfo>& pods) override {
    // A later registration under the same key replaces the earlier set, so the test sees the
    // latest pods of a strategy.
    registered[std::string(key)] = pods;
  }
  Result<void> Start(const Context&) override {
    ++starts;
    return Ok();
  }
  Result<void> Stop(const Context&) override { return {}; }
  void UnRegister(std::string_view) override {}
  std::map<std::string, std::set<model::PodInfo>> registered;
  int starts = 0;
};

// A "K8s" input reaches the pods through the run's pod listener and hands the pods it serves to
// the run's pod counter.
TEST(WorkflowWatcher, AKubernetesInputFindsItsPodsThroughTheRunsListenerAndCountsThem) {
  Fixture f;
  test::TempDir dir;
  const std::string uid = "0a1b2c3d-0000-4000-8000-00000000web1";
  // The path follows the Kubernetes layout of namespace_name_uid/container/number.log. Its parts
  // must agree with the pod built below, or the file would not belong to that pod.
  const std::string log = dir.Path("var/log/pods/shop_web-1_" + uid + "/app/0.log");
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  test::WriteFile(log, "line\n");
  auto pods = std::make_shared<Pods>();
  model::Pod web;
  web.Name = "web-1";
  web.Namespace = "shop";
  web.UID = uid;
  web.ContainerStatuses = {{"app", "containerd://abc", "busybox", false, std::nullopt}};
  pods->pods[uid] = web;
  auto counts = std::make_shared<Counts>();
  // Built by hand and not by the fixture, whose strategy callback would put the scripted strategy
  // in place of the real K8s one.
  WatcherRuntime rt;
  rt.run = f.run.Services();
  rt.pod_listener = pods;
  rt.pod_counter = counts;
  rt.pod_log_root = dir.path().string();
  model::SourceDef source;
  source.Type = "K8s";
  source.Pods.Include = {"namespace=shop"};
  // Without the run's strategy tables no watcher is made.
  auto untabled = NewWatcher(f.cache, rt, source);
  ASSERT_FALSE(untabled);
  EXPECT_EQ(untabled.error().message(),
            "no strategy table to make the strategy of source type: K8s");
  // The same cache is used again, so the failed attempt above must not have left an entry that
  // this call would pick up.
  rt.strategies = ingest::discovery::NewStrategyTables().value();
  auto w = NewWatcher(f.cache, rt, source);
  ASSERT_TRUE(w) << w.error().message();
  // One name serves three purposes: it is part of the watcher's name, the subscriber name at the
  // pod listener and the key at the pod counter.
  const std::string strategy = "K8s-strategy-incl:namespace=shop-excl:";
  EXPECT_EQ((*w)->Name(), "Watcher-" + strategy);
  EXPECT_THAT(pods->subscribers, ElementsAre(strategy));
  // Already started once by making the watcher, before any listing.
  EXPECT_EQ(counts->starts, 1);
  auto q = Queue();
  Register(**w, "wf", q);
  (*w)->Refresh();
  auto op = q->TryReceive();
  ASSERT_TRUE(op) << "no source for the pod's log file";
  EXPECT_EQ(op->Operation, "Add");
  EXPECT_EQ(op->Source.Path, log);
  EXPECT_EQ(op->Source.PodName, "web-1");
  EXPECT_EQ(op->Source.ContainerName, "app");
  // Looked up with count first, because operator[] on the map would create an empty entry and hide
  // a missing registration.
  ASSERT_EQ(counts->registered.count(strategy), 1u);
  EXPECT_EQ(counts->registered[strategy].size(), 1u);
  EXPECT_EQ(counts->registered[strategy].begin()->Name, "web-1");
}

TEST(WorkflowWatcher, PathAndDynamicFieldsAreRegisteredWithTheSourcesTags) {
  Fixture f;
  auto provider = ingest::attributes::NewProvider(f.run.log, f.run.clock, {});
  auto rt = f.Runtime();
  rt.attributes = provider;
  model::SourceDef source = Template();
  auto from = std::make_shared<model::FromPath>();
  model::PathFieldMappings path;
  path.FieldName = "app";
  // For the path "/logs/web" the group captures "web", which becomes the tag app.
  path.Pattern = "/logs/(\\w+)";
  from->FieldMappings = {path};
  auto dynamic = std::make_shared<model::DynamicFields>();
  model::DynamicFieldMappings field;
  field.FieldName = "where";
  // Uses the tag made from the path, so path fields must be worked out before dynamic ones: app is
  // "web", hence where is "web-x".
  field.Value = "{{.app}}-x";
  model::DynamicFieldMappings secret = field;
  secret.FieldName = "from_hidden";
  secret.Value = "{{.hidden}}";  // the tags lack it: the hidden tags are the data
  dynamic->FieldMappings = {field, secret};
  auto e = std::make_shared<model::Enrichments>();
  e->FromPath = from;
  e->DynamicFields = dynamic;
  source.Enrichments = e;
  auto w = NewWatcher(f.cache, rt, source);
  ASSERT_TRUE(w) << w.error().message();
  auto q = Queue();
  Register(**w, "wf", q);
  f.strategy->Set({"/logs/web"});
  (*w)->Refresh();
  auto op = q->TryReceive();
  ASSERT_TRUE(op);
  // The provider is asked by the source's group name, the key under which the watcher registered
  // the tags.
  auto tags = provider->GetCustomTags(op->Source.GroupName());
  EXPECT_EQ(tags.Tags["app"], "web");
  EXPECT_EQ(tags.Tags["where"], "web-x");
  EXPECT_EQ(tags.Tags["from_hidden"], "h");
  EXPECT_EQ(tags.Metadata["where"].Type, "enrichment");
  EXPECT_EQ(tags.Tags["item"], "/logs/web");
  (void)provider->Stop(Context());
}

class InstanceMetadata final : public expr::MetadataGetter {
 public:
  Result<std::string> Get(const Context&, std::string_view key) override {
    // Any key but "instance-id" is an error, so the tag can become "i-123" only if the field's
    // last part arrives here as the key.
    if (key != "instance-id") return Errorf("no %s", key);
    return std::string("i-123");
  }
  std::atomic<int> forgotten{0};
};

TEST(WorkflowWatcher, TheRunsWatchersShareOneCloudClientThatForgetsWhenAWatcherStops) {
  Fixture f;
  auto provider = ingest::attributes::NewProvider(f.run.log, f.run.clock, {});
  auto metadata = std::make_shared<InstanceMetadata>();
  int made = 0;
  auto rt = f.Runtime();
  rt.attributes = provider;
  rt.enricher = std::make_shared<ingest::enrichment::Enricher>(ingest::enrichment::EnricherRuntime{
      .logger = f.run.log.logger.get(),
      .clock = &f.run.clock,
      .attributes = nullptr,
      .cloud = {.ec2 = [&]() -> Result<std::shared_ptr<expr::MetadataGetter>> {
                  ++made;
                  return std::shared_ptr<expr::MetadataGetter>(metadata);
                },
                .gcp = nullptr,
                .forget =
                    [](expr::MetadataGetter& g) {
                      // The cast holds because the ec2 callback above hands out nothing but this
                      // type.
                      ++static_cast<InstanceMetadata&>(g).forgotten;
                    }}});
  auto dynamic = std::make_shared<model::DynamicFields>();
  model::DynamicFieldMappings field;
  field.FieldName = "instance";
  field.Value = ".aws-instance.instance-id";
  dynamic->FieldMappings = {field};
  auto e = std::make_shared<model::Enrichments>();
  e->DynamicFields = dynamic;
  std::vector<std::shared_ptr<Watcher>> watchers;
  for (const char* rule : {"image=a", "image=b"}) {
    model::SourceDef source = Template();
    source.Containers.Include = {rule};  // two inputs, two watchers
    source.Enrichments = e;
    auto w = NewWatcher(f.cache, rt, source);
    ASSERT_TRUE(w) << w.error().message();
    watchers.push_back(*w);
  }
  ASSERT_NE(watchers[0], watchers[1]);
  f.strategy->Set({"A"});
  // Both watchers list through one strategy, but each keeps its own known sources, so A is new to
  // each of them.
  for (auto& w : watchers) {
    auto q = Queue();
    Register(*w, "wf", q);
    w->Refresh();
    auto op = q->TryReceive();
    ASSERT_TRUE(op);
    EXPECT_EQ(provider->GetCustomTags(op->Source.GroupName()).Tags["instance"], "i-123");
  }
  EXPECT_EQ(made, 1) << "one client for every watcher of the run";
  watchers[0]->Start();
  runtime::StopCompletion done;
  watchers[0]->Stop(done);
  ASSERT_TRUE(done.channel().ReceiveFor(30s));
  EXPECT_EQ(metadata->forgotten.load(), 1) << "a stopping watcher makes the client forget";
  (void)provider->Stop(Context());
}

TEST(WorkflowWatcher, AProcessorTellsTheAggregatorButAFailureNeverStopsTheOperations) {
  Fixture f;
  f.run.settings.AgentMode = std::string(model::kAgentModeProcessor);
  auto rt = f.Runtime();
  auto agg = std::make_shared<FakeAggregator>();
  rt.aggregator = agg;
  std::vector<size_t> registered;
  // Records the size of each batch and then fails, to show that this error is logged and does not
  // hold back the operations.
  rt.register_pipeline_defs = [&](const std::vector<model::PipelineDef>& defs) -> Result<void> {
    registered.push_back(defs.size());
    return Errorf("generator down");
  };
  auto w = f.Make(rt);
  auto q = Queue();
  Register(*w, "wf", q);
  f.strategy->Set({"A"});
  w->Refresh();
  f.strategy->Set({});
  w->Refresh();
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf A", "Remove wf A"));
  EXPECT_THAT(agg->calls, ElementsAre("add wf A", "remove wf A"));
  EXPECT_THAT(registered, ElementsAre(1u)) << "additions only";
  EXPECT_TRUE(f.run.log.Has("Failed to send pipelinedef add to aggregator. ignoring this error."));
  EXPECT_TRUE(
      f.run.log.Has("Failed to register pipeline defs for source generator, err: generator down"));
}

TEST(WorkflowWatcher, AHangingAggregatorIsGivenTenSeconds) {
  Fixture f;
  f.run.settings.AgentMode = std::string(model::kAgentModeProcessor);
  auto rt = f.Runtime();
  auto agg = std::make_shared<FakeAggregator>();
  agg->hang = true;
  rt.aggregator = agg;
  auto w = f.Make(rt);
  auto q = Queue();
  Register(*w, "wf", q);
  f.strategy->Set({"A"});
  // Refresh blocks inside the aggregator until the fake clock moves, so it needs a thread of its
  // own while the test moves the clock.
  std::thread refresh([&] { w->Refresh(); });
  // The deadline's timer must be armed before the clock advances. Advancing earlier would start
  // the ten seconds from the later time, and the join below would never return.
  ASSERT_TRUE(f.run.clock.WaitForArmed(1));
  f.run.clock.Advance(10s);
  refresh.join();
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf A"));
}

using ::fq::test::Eventually;

// A run lists its sources as soon as its watcher starts (a run a reload soon replaces has still
// read its files), then at every discovery interval.
TEST(WorkflowWatcher, ListsAtOnceThenAtEveryInterval) {
  Fixture f;
  f.run.settings.SourceDiscoveryInterval = 2s;
  auto w = f.Make(f.Runtime());
  auto q = Queue();
  Register(*w, "wf", q);
  f.strategy->Set({"A"});
  w->Start();
  // The second Start must change nothing: one health reporter and one first listing, as the checks
  // below show.
  w->Start();
  EXPECT_EQ(f.run.health->Reporters().count("Watcher-Scripted"), 1u);
  ASSERT_TRUE(Eventually([&] { return f.strategy->Lists() == 1; }))
      << "listed without the clock moving";
  ASSERT_TRUE(f.run.clock.WaitForArmed(1)) << "the ticker starts after the first listing";
  EXPECT_THAT(Drain(*q), ElementsAre("Add wf A"));
  EXPECT_EQ(f.strategy->Lists(), 1) << "the next listing waits for the interval";
  f.strategy->Set({"A", "B"});
  // One millisecond short of the 2 s interval; the next advance of 1 ms completes it and sets off
  // the second listing.
  f.run.clock.Advance(1999ms);
  EXPECT_EQ(f.strategy->Lists(), 1);
  f.run.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return f.strategy->Lists() == 2; }));
  // The ticker stays armed while the listing hands its news over: the hand-over is awaited.
  auto added = q->ReceiveFor(30s);
  ASSERT_TRUE(added) << "the second listing hands B over";
  EXPECT_EQ(added->Operation + " " + added->Workflow + " " + added->Source.Path, "Add wf B");
  EXPECT_THAT(Drain(*q), IsEmpty());
  runtime::StopCompletion done;
  w->Stop(done);
  EXPECT_TRUE(done.channel().ReceiveFor(30s));
  EXPECT_EQ(f.strategy->stops.load(), 1);
  EXPECT_EQ(f.run.health->Reporters().count("Watcher-Scripted"), 0u);
  // The test still holds the old watcher, so its address cannot be reused and a different pointer
  // proves that a new one was made.
  EXPECT_NE(f.Make(f.Runtime()), w) << "a stopped watcher leaves the cache";
}

TEST(WorkflowWatcher, AConfigurationTestListsFirstAfterThreeSeconds) {
  Fixture f;
  f.run.settings.RunningConfigTest = true;
  auto w = f.Make(f.Runtime());
  w->Start();
  // Here a timer is armed before the first listing, unlike a normal run, which lists first and
  // then arms its ticker.
  ASSERT_TRUE(f.run.clock.WaitForArmed(1));
  f.run.clock.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return f.strategy->Lists() == 1; }));
  runtime::StopCompletion done;
  w->Stop(done);
  EXPECT_TRUE(done.channel().ReceiveFor(30s));
}

TEST(WorkflowWatcher, StopWithoutStartOrTwiceCompletesAtOnce) {
  Fixture f;
  auto w = f.Make(f.Runtime());
  runtime::StopCompletion first;
  w->Stop(first);
  // TryReceive does not wait, so the completion must already be there when Stop returns.
  EXPECT_TRUE(first.channel().TryReceive());
  runtime::StopCompletion second;
  w->Stop(second);
  EXPECT_TRUE(second.channel().TryReceive());
}

TEST(WorkflowWatcher, AStopWhileTheReaderNeverReadsEndsTheSendAndKeepsNothing) {
  Fixture f;
  auto w = f.Make(f.Runtime());
  auto q = Queue(1);
  // The filler operation takes the only slot, so the Add for A has no room and its send must wait.
  ASSERT_TRUE(q->TrySend(model::PipelineOp{}));  // full, and nobody reads
  Register(*w, "wf", q);
  f.strategy->Set({"A"});
  w->Start();
  // Shows only that the listing was made; the stop may arrive just before or during the blocked
  // send, and must complete in both cases.
  ASSERT_TRUE(Eventually([&] { return f.strategy->Lists() == 1; }));
  runtime::StopCompletion done;
  w->Stop(done);
  EXPECT_TRUE(done.channel().ReceiveFor(30s)) << "the stop is not held by the queue";
  EXPECT_TRUE(
      Eventually([&] { return f.run.log.Has("Watcher-Scripted stopped before handing Add"); }));
}

}  // namespace
}  // namespace fq::workflow::discovery
