// The input side: the input node manager, the watcher and the watch master with fake inputs and
// strategies, the memory input, and the graph input factory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/graph/inputs/factory.h"
#include "fq/graph/inputs/input_node_manager.h"
#include "fq/graph/inputs/k8smetrics/tailer.h"
#include "fq/graph/inputs/memory.h"
#include "fq/graph/inputs/stats/tailers.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/inputs/watcher.h"
#include "fq/item/batch.h"
#include "fq/item/default_item.h"
#include "graph/inputs_fakes.h"
#include "support/temp_dir.h"

namespace fq::graph::inputs {
namespace {

using testing::CollectingInputNode;
using ::testing::ElementsAre;
using testing::FakeStrategy;
using testing::FakeTailer;
using ::testing::HasSubstr;
using testing::InputsRun;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The tag "t" is also what the decorator test at the end expects to find in each item's source
// map.
model::SourceDef FileSource(const std::string& path) {
  model::SourceDef d;
  d.Type = "File";
  d.Tag = "t";
  d.Host = "h";
  d.Path = path;
  return d;
}

// A manager whose inputs are FakeTailers, kept by source path.
struct ManagerFixture {
  InputsRun r;
  std::map<std::string, std::shared_ptr<FakeTailer>> made;
  std::map<std::string, int> created;
  bool fail_create = false;
  bool fail_start = false;
  std::function<void()> on_create;
  std::shared_ptr<DefaultInputNodeManager> m = NewDefaultInputNodeManager(
      r.View(), "fq", nullptr,
      [this](const InputsView&, std::shared_ptr<graph::InputNode>, const AttributeMap&,
             std::shared_ptr<ingest::cursor::Provider>, const TailerOptions&,
             const model::SourceDef& def) -> Result<std::shared_ptr<ingest::Tailer>> {
        // Checked before the count, so a refused creation does not show in created. Tests that
        // count attempts use fail_start instead, which refuses only after the tailer was made and
        // counted.
        if (fail_create) return Errorf("cannot make");
        // Runs in the middle of AddSource, which lets a test act while a source is being added.
        if (on_create) on_create();
        ++created[def.Path];
        auto t = std::make_shared<FakeTailer>(def.Name() + "-tailer");
        // Copied when the tailer is made: changing the fixture's flag later affects new tailers
        // only.
        t->fail_start = fail_start;
        made[def.Path] = t;
        return std::shared_ptr<ingest::Tailer>(t);
      });
  CollectingInputNode a{"a"};
  CollectingInputNode b{"b"};
  // The paths whose latest tailer is running. The fail_start check is needed because a refused
  // start leaves starts at 1 and stops at 0. The map keeps paths sorted, so tests can compare with
  // ElementsAre whatever order the sources were listed in.
  std::vector<std::string> Sources() {
    std::vector<std::string> out;
    for (const auto& [path, t] : made) {
      if (t->starts > t->stops && !t->fail_start) out.push_back(path);
    }
    return out;
  }
};

// Tailers are keyed by node and source together: the same source is refused twice for one node but
// accepted for another. Registration is checked on adding only, since removal works after
// Deregister.
TEST(InputNodeManager, OneTailerPerNodeAndSource) {
  ManagerFixture f;
  EXPECT_EQ(f.m->Name(), "DefaultInputNodeManager-fq");
  auto unregistered = f.m->AddSource(Background(), "a", {}, FileSource("/x"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(),
            "failed to find a pre-registered input node with name: a");
  EXPECT_TRUE(f.made.empty());

  ASSERT_TRUE(f.m->Register(Background(), f.a));
  ASSERT_TRUE(f.m->Register(Background(), f.a)) << "a second registration is fine";
  ASSERT_TRUE(f.m->Register(Background(), f.b));
  ASSERT_TRUE(f.m->AddSource(Background(), "a", {{"k", "v"}}, FileSource("/x")));
  // The duplicate is refused before the maker runs. Otherwise made["/x"] would hold a second
  // tailer, and the events below would show a further addition.
  auto again = f.m->AddSource(Background(), "a", {}, FileSource("/x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "already have a tailer with source: " + FileSource("/x").Name());
  EXPECT_EQ(f.made["/x"]->starts, 1);
  ASSERT_TRUE(f.m->AddSource(Background(), "b", {}, FileSource("/x"))) << "another node";
  EXPECT_THAT(f.r.events->Events(), ElementsAre("source-added|a|/x", "source-added|b|/x"));
  // The recorder keeps the attributes of the latest addition only, so b's empty set has replaced
  // the {"k", "v"} given for a.
  EXPECT_EQ(f.r.events->attributes.size(), 0u);

  // Deregistering leaves the tailers; removing them still works.
  ASSERT_TRUE(f.m->Deregister(Background(), f.a));
  auto gone = f.m->AddSource(Background(), "a", {}, FileSource("/y"));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), HasSubstr("failed to find a pre-registered input node"));
  // Node a still has its tailer for /x here, so this is the "not this source" message. Once /x is
  // removed and a has none left, the same kind of call gives the "not have any tailer" message
  // instead.
  auto other = f.m->RemoveSource(Background(), "a", FileSource("/y"));
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().message(),
      "failed to remove source as we do not have tailer with source: " + FileSource("/y").Name());
  ASSERT_TRUE(f.m->RemoveSource(Background(), "a", FileSource("/x")));
  // made["/x"] was overwritten when b got its tailer, so a stop count of 0 shows that removing a's
  // source did not touch b's.
  EXPECT_EQ(f.made["/x"]->stops, 0) << "the tailer of b is another one";
  auto none = f.m->RemoveSource(Background(), "a", FileSource("/x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not have any tailer with source: " + FileSource("/x").Name());
  EXPECT_EQ(f.r.events->Events().back(), "source-removed|a|/x");
}

// A source whose creation or start failed must not stay in the manager's table. If it did, the
// last AddSource would be refused as a duplicate, and a watcher could not retry it.
TEST(InputNodeManager, FailedCreationsAndStartsLeaveNoTailer) {
  ManagerFixture f;
  ASSERT_TRUE(f.m->Register(Background(), f.a));
  f.fail_create = true;
  auto created = f.m->AddSource(Background(), "a", {}, FileSource("/x"));
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(), HasSubstr("failed to create tailer for source: "));
  f.fail_create = false;
  f.fail_start = true;
  auto started = f.m->AddSource(Background(), "a", {}, FileSource("/x"));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("failed to start tailer for source: "));
  // The tailer that failed to start is still in made at this point; the successful attempt below
  // replaces it.
  EXPECT_EQ(f.made["/x"]->stops, 0) << "never stopped";
  EXPECT_THAT(f.r.events->Events(), IsEmpty());
  f.fail_start = false;
  ASSERT_TRUE(f.m->AddSource(Background(), "a", {}, FileSource("/x"))) << "tried again later";
}

// Stop can be repeated until it succeeds. Tailers that stopped are dropped at once and those that
// failed are kept for the next call; the manager counts as stopped only when none is left.
TEST(InputNodeManager, StopKeepsOnlyTheTailersThatFailedToStop) {
  ManagerFixture f;
  ASSERT_TRUE(f.m->Register(Background(), f.a));
  ASSERT_TRUE(f.m->AddSource(Background(), "a", {}, FileSource("/x")));
  ASSERT_TRUE(f.m->AddSource(Background(), "a", {}, FileSource("/y")));
  f.made["/y"]->fail_stop = true;
  auto first = f.m->Stop(Background());
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(),
              HasSubstr("failed to stop tailer for source: " + FileSource("/y").Name()));
  EXPECT_FALSE(f.m->Stopped());
  f.made["/y"]->fail_stop = false;
  ASSERT_TRUE(f.m->Stop(Background()));
  EXPECT_EQ(f.made["/x"]->stops, 1) << "stopped once only";
  // The failed and the successful attempt both count, whereas /x was already dropped after the
  // first Stop and got no second call.
  EXPECT_EQ(f.made["/y"]->stops, 2);
  EXPECT_TRUE(f.m->Stopped());
  // Stopping a stopped manager succeeds and does nothing, so callers need not check first.
  ASSERT_TRUE(f.m->Stop(Background()));
  EXPECT_THAT(f.r.events->Events(), ElementsAre("source-added|a|/x", "source-added|a|/y"))
      << "no removal events at stop";

  EXPECT_EQ(f.m->AddSource(Background(), "a", {}, FileSource("/z")).error().message(),
            "input node manager: DefaultInputNodeManager-fq is stopped");
  EXPECT_EQ(f.m->Register(Background(), f.a).error().message(),
            "input node manager: DefaultInputNodeManager-fq is stopped");
  // This message has no colon after "manager", unlike the two above; the exact texts are compared,
  // so a change to one of them shows here.
  EXPECT_EQ(f.m->Deregister(Background(), f.a).error().message(),
            "input node manager DefaultInputNodeManager-fq is stopped");
}

// A watcher over a FakeStrategy feeding a manager of FakeTailers.
struct WatcherFixture : ManagerFixture {
  std::shared_ptr<FakeStrategy> strategy = std::make_shared<FakeStrategy>();
  std::shared_ptr<Watcher> w;
  WatcherFixture() {
    // The manager refuses sources for a node it does not know, so without this each Refresh would
    // record refusals instead of additions. EXPECT is used because the ASSERT macros return from
    // the function, which a constructor does not allow.
    EXPECT_TRUE(m->Register(Background(), a));
    w = NewWatcherWithStrategy(r.View(), m, "a", FileSource("/logs/*.log"), strategy);
  }
};

// Refresh compares each listing with the sources already held: new IDs are added, missing ones
// removed, the rest left alone. A failed listing is not an empty one. It removes nothing and
// raises the error count, while a successful empty listing removes whatever is left.
TEST(Watcher, AddsWhatAppearsAndRemovesWhatVanishes) {
  WatcherFixture f;
  f.strategy->Set({"A", "B", "B"});
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("A", "B")) << "an ID listed twice is added once";
  EXPECT_EQ(f.r.events->attributes.at("hidden"), "h") << "hidden attributes merged";
  f.strategy->Set({"B"});
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("B"));
  EXPECT_EQ(f.made["B"]->starts, 1) << "B is not added again";

  f.strategy->fail = true;
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("B")) << "a failed listing keeps every source";
  EXPECT_TRUE(f.r.run.log.Has("Watcher-FakeWatcher:x failed listing, err: listing broke"));
  // One failed listing gives one error, both in the total and in the ten-minute window.
  EXPECT_EQ(*f.w->Health().Metrics.Find("error.count"), Value::Int64(1));
  EXPECT_EQ(*f.w->Health().Metrics.Find("error.count.ten_minutes"), Value::Int64(1));
  f.strategy->fail = false;
  f.strategy->Set({});
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), IsEmpty());
  // B shows one addition and one removal, although it was listed twice at first, again on its own,
  // and was held through the failed listing.
  EXPECT_THAT(f.r.events->Events(), ElementsAre("source-added|a|A", "source-added|a|B",
                                                "source-removed|a|A", "source-removed|a|B"));
}

// A refused source is not tried at each listing but after a growing number of skipped ones, and
// the wait is counted in listings, not in time. That is why the test needs no clock.
TEST(Watcher, RetriesARefusedSourceWithBackoffWhileItStaysListed) {
  WatcherFixture f;
  f.fail_start = true;
  f.strategy->Set({"A"});
  std::vector<int> attempts;
  for (int i = 0; i < 8; ++i) {
    f.w->Refresh();
    // created grows only when the maker is called, so a repeated number marks a listing that
    // skipped the source: 1 (tried), 1 (skipped), 2 (tried), 2, 2 (skipped twice), 3 (tried), 3,
    // 3.
    attempts.push_back(f.created["A"]);
  }
  // Tried at listings 1, 3, 6 (waiting 1, then 2 listings, ...).
  EXPECT_THAT(attempts, ElementsAre(1, 1, 2, 2, 2, 3, 3, 3));
  EXPECT_TRUE(f.r.run.log.Has("had some errors while refreshing sources, err:"));
  EXPECT_THAT(f.w->Health().Metrics.Find("last_error")->String(),
              HasSubstr("failed to start tailer"));
  // Skipped listings add no error: eight listings with three attempts give 3.
  EXPECT_EQ(*f.w->Health().Metrics.Find("error.count"), Value::Int64(3)) << "one per refusal";
  f.fail_start = false;
  // The source may still be waiting when the manager starts accepting, so one Refresh would not
  // do; five more listings outlast the current wait.
  for (int i = 0; i < 5; ++i) f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("A")) << "accepted once the manager takes it";
  const int tries = f.created["A"];
  f.w->Refresh();
  // An accepted source leaves the retry path: listing it again makes no further tailer.
  EXPECT_EQ(f.created["A"], tries);
}

// A strategy that hands the very same items again when nothing changed gets the same sources as
// one that makes new items at every listing: a refused source is still retried on its back-off,
// and the first listing that differs adds and removes as always.
TEST(Watcher, TheSameItemsListedAgainChangeNothingButRefusalsAreStillRetried) {
  WatcherFixture f;
  // From here List returns the same pointers while the IDs stay equal. A watcher that skips all
  // work for an unchanged listing would then never reach the retry of C.
  f.strategy->reuse = true;
  f.strategy->Set({"A", "B"});
  f.w->Refresh();
  f.fail_start = true;
  // The first listing in the loop differs from the last one and gets new items; the other seven
  // reuse them. The attempts must still match those of the test above, where each listing makes
  // new items.
  f.strategy->Set({"A", "B", "C"});
  std::vector<int> attempts;
  for (int i = 0; i < 8; ++i) {
    f.w->Refresh();
    attempts.push_back(f.created["C"]);
  }
  EXPECT_THAT(attempts, ElementsAre(1, 1, 2, 2, 2, 3, 3, 3));
  f.fail_start = false;
  for (int i = 0; i < 5; ++i) f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("A", "B", "C"));
  const int tries = f.created["C"];
  for (int i = 0; i < 3; ++i) f.w->Refresh();
  EXPECT_EQ(f.created["C"], tries);
  // A was held throughout, so neither the reused listings nor the retries of C made it a second
  // tailer.
  EXPECT_EQ(f.created["A"], 1);
  f.strategy->Set({"B", "C"});
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("B", "C"));
  // A comes back at the end of the list. The result below is still in path order, because Sources
  // reads from a sorted map.
  f.strategy->Set({"B", "C", "A"});
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("A", "B", "C"));
  EXPECT_EQ(f.created["A"], 2) << "added again after it was gone";
}

// A watcher stopped during a long listing goes no further than the source it is adding, and a
// listing after the stop neither adds nor removes.
TEST(Watcher, AStopEndsTheListingBetweenSources) {
  WatcherFixture f;
  f.strategy->Set({"A", "B", "C"});
  // Stop is called from inside the creation of A, on the very thread that runs Refresh. It
  // therefore must not wait for the listing to end, or this test would hang. A itself is
  // completed; B and C are not begun.
  f.on_create = [&] {
    runtime::StopCompletion done;
    f.w->Stop(done);
  };
  f.w->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("A"));
  f.on_create = nullptr;
  // Two listings after the stop: {"B"} would add B and remove A, the empty one would remove A.
  // Neither may happen, since after the stop the tailers belong to the manager.
  for (std::vector<std::string> listed : {std::vector<std::string>{"B"}, {}}) {
    f.strategy->Set(listed);
    f.w->Refresh();
    EXPECT_THAT(f.Sources(), ElementsAre("A")) << "left for the manager's own stop";
  }
  EXPECT_THAT(f.r.events->Events(), ElementsAre("source-added|a|A"));
}

// A run lists its sources as soon as its watcher starts (a run a reload soon replaces has still
// read its files), then at every discovery interval.
TEST(Watcher, ListsAtOnceThenAtEveryInterval) {
  WatcherFixture f;
  f.r.run.settings.SourceDiscoveryInterval = 2s;
  // The fixture's watcher was made before the interval was set, so another is made here from a
  // view taken afterwards.
  f.w = NewWatcherWithStrategy(f.r.View(), f.m, "a", FileSource("/logs/*.log"), f.strategy);
  f.strategy->Set({"A"});
  f.w->Start(Background());
  // A second Start changes nothing: there is one health reporter, and the count of listings below
  // is still 1.
  f.w->Start(Background());
  EXPECT_EQ(f.r.run.health->Reporters().count("Watcher-FakeWatcher:x"), 1u);
  auto h = f.w->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("running"), Value(true));
  EXPECT_EQ(*h.Metrics.Find("component"), Value("watcher"));
  // With no error so far the metric holds this text and is not left out.
  EXPECT_EQ(h.Metrics.Find("last_error")->String(), "<nil>");
  EXPECT_EQ(*h.Metrics.Find("error.count"), Value::Int64(0));

  auto& clock = f.r.run.clock;
  // Waits in real time for the watcher's thread while the fake clock stands still, so the first
  // listing cannot come from a tick.
  ASSERT_TRUE(f.r.events->Wait(1)) << "A added without the clock moving";
  // Advancing the clock before the ticker is armed would pass the 2 s with nothing due, and the
  // second listing would not come.
  ASSERT_TRUE(clock.WaitForArmed(1));  // the ticker, armed after the first listing
  {
    std::lock_guard lock(f.strategy->mu);
    EXPECT_EQ(f.strategy->lists, 1);
  }
  f.strategy->Set({"A", "B"});
  clock.Advance(2s);
  runtime::StopCompletion done;
  ASSERT_TRUE(f.r.events->Wait(2)) << "B added at the first tick";
  f.w->Stop(done);
  // Stop only asks for the end; the channel tells when the watcher's thread is done. The checks
  // below on the strategy, the running flag and the reporters need that wait.
  ASSERT_TRUE(done.channel().ReceiveFor(60s));
  EXPECT_EQ(f.strategy->stops.load(), 1);
  EXPECT_FALSE(f.w->running());
  EXPECT_TRUE(f.r.run.health->Reporters().empty());
  {
    std::lock_guard lock(f.strategy->mu);
    // One listing at the start and one at the 2 s tick; the stop adds none.
    EXPECT_EQ(f.strategy->lists, 2);
  }
  runtime::StopCompletion again;
  f.w->Stop(again);
  EXPECT_TRUE(again.channel().TryReceive()) << "a stopped watcher signals at once";
}

// Errors in a definition appear when the watcher is made, not at its first listing: a type nothing
// can list, an exclude pattern with an unclosed parenthesis, and a glob with an unclosed bracket.
// Each message names the offending text so that a user can find it in the configuration.
TEST(Watcher, NewWatcherRefusesTypesWithoutAStrategy) {
  InputsRun r;
  auto m = NewDefaultInputNodeManager(r.View(), "fq", nullptr);
  model::SourceDef d;
  d.Type = "SplunkHEC";
  auto w = NewWatcher(r.View(), m, "n", d);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "unsupported source type: SplunkHEC");
  d = FileSource("/a/*.log");
  d.Files.Exclude = {"(bad"};
  w = NewWatcher(r.View(), m, "n", d);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("(bad"));
  w = NewWatcher(r.View(), m, "n", FileSource("/a/[*.log"));
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("malformed glob pattern \"/a/[*.log\""));
}

// NewWatcher picks the strategy by source type, and the name shows which one it got together with
// its include and exclude filters. Empty filters keep their labels, as in "incl:-excl:".
TEST(Watcher, PodLogSourcesGetThePodLogStrategyAndAConfigurationTestTheTwins) {
  InputsRun r;
  auto m = NewDefaultInputNodeManager(r.View(), "fq", nullptr);
  model::SourceDef d;
  d.Type = "K8s";
  d.Pods.Include = {"namespace=shop"};
  auto w = NewWatcher(r.View(), m, "n", d);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->Name(), "Watcher-K8s-strategy-incl:namespace=shop-excl:");
  model::SourceDef docker;
  docker.Type = "Docker";
  auto containers = NewWatcher(r.View(), m, "n", docker);
  ASSERT_TRUE(containers) << containers.error().message();
  EXPECT_EQ((*containers)->Name(), "Watcher-DockerWatcher-incl:-excl:");
  model::SourceDef unknown;
  unknown.Type = "Port";
  auto refused = NewWatcher(r.View(), m, "n", unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported source type: Port");

  r.run.settings.RunningConfigTest = true;
  // The setting is read through a view taken after it changed. The twin has the same name as the
  // real strategy, so logs and health reports look alike in both kinds of run.
  auto twin = NewWatcher(r.View(), m, "n", d);
  ASSERT_TRUE(twin) << twin.error().message();
  EXPECT_EQ((*twin)->Name(), "Watcher-K8s-strategy-incl:namespace=shop-excl:");
  EXPECT_TRUE(NewWatcher(r.View(), m, "n", docker)) << "the canned containers of a test run";
}

// In a configuration test the order is turned round: a timer is armed first and the first listing
// waits for it, whereas a normal run lists first and then arms its ticker.
TEST(Watcher, AConfigurationTestListsFirstAfterThreeSeconds) {
  WatcherFixture f;
  f.r.run.settings.RunningConfigTest = true;
  f.w = NewWatcherWithStrategy(f.r.View(), f.m, "a", FileSource("/logs/*.log"), f.strategy);
  f.strategy->Set({"A"});
  f.w->Start(Background());
  auto& clock = f.r.run.clock;
  // The timer has to be armed before the clock moves; otherwise its 3 s would start after the
  // advance and A would not be added.
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(3s);
  ASSERT_TRUE(f.r.events->Wait(1));
  runtime::StopCompletion done;
  f.w->Stop(done);
  ASSERT_TRUE(done.channel().ReceiveFor(60s));
}

// root comes before wm because the watch master is built with it, and members are destroyed in
// reverse order, so wm goes first. strategies is filled by the maker, one for each watcher in the
// order of the Add calls, so strategies[0] belongs to the first node added.
struct WatchMasterFixture : ManagerFixture {
  std::unique_ptr<runtime::StopRegister> root =
      runtime::NewStopRegister("RunConfigV3-Stopper", 10s, *r.run.log.logger);
  std::vector<std::shared_ptr<FakeStrategy>> strategies;
  std::shared_ptr<DefaultWatchMaster> wm = NewDefaultWatchMaster(
      r.View(), "fq", *root, m,
      [this](const InputsView& rt, std::shared_ptr<InputNodeManager> mgr, const std::string& node,
             const model::SourceDef& def) -> Result<std::shared_ptr<Watcher>> {
        strategies.push_back(std::make_shared<FakeStrategy>());
        return NewWatcherWithStrategy(rt, std::move(mgr), node, def, strategies.back());
      });
};

// A source with nothing to discover becomes one tailer directly, and removing it stops that
// tailer. The test never calls Register, so Add has to register the node itself before the manager
// will take the source.
TEST(WatchMaster, FixedSourcesGoStraightToTheManager) {
  WatchMasterFixture f;
  EXPECT_EQ(f.wm->Name(), "DefaultWatchMaster-fq");
  model::SourceDef hec;
  hec.Type = "SplunkHEC";
  hec.Path = "hec";
  ASSERT_TRUE(f.wm->Add(Background(), f.a, hec));
  EXPECT_TRUE(f.strategies.empty()) << "no watcher";
  // The original definition travels with the event as an attribute, so a listener can tell which
  // configured source the tailer came from.
  EXPECT_EQ(f.r.events->attributes.count("logicalSource"), 1u);
  EXPECT_THAT(f.r.events->attributes.at("logicalSource"), HasSubstr("SplunkHEC"));
  ASSERT_TRUE(f.wm->Remove(Background(), f.a, hec));
  EXPECT_EQ(f.made["hec"]->stops, 1);
}

// Follows two watchers through start, removal and shutdown. Removing a node ends only its
// discovery; the tailers found so far keep running until the manager stops. Stopping the root
// register is enough to end the watch master, its watchers and the manager.
TEST(WatchMaster, WatchedSourcesGetAWatcherAndTheRunStopsThemInOrder) {
  WatchMasterFixture f;
  EXPECT_EQ(f.wm->Health().Status, "nok") << "not started";
  ASSERT_TRUE(f.wm->Start(Background()));
  EXPECT_EQ(f.r.run.health->Reporters().count("DefaultWatchMaster-fq"), 1u);
  // Taken after Start, so that timers armed before the two Add calls are not mistaken for the
  // watchers' tickers.
  const size_t armed = f.r.run.clock.Armed();
  ASSERT_TRUE(f.wm->Add(Background(), f.a, FileSource("/logs/*.log")));
  ASSERT_TRUE(f.wm->Add(Background(), f.b, FileSource("/other/*.log")));
  ASSERT_EQ(f.strategies.size(), 2u);
  // Each watcher arms its ticker once its own first listing is done: the listings the test
  // runs below do not run beside it.
  ASSERT_TRUE(f.r.run.clock.WaitForArmed(armed + 2));
  auto wa = f.wm->WatcherOf("a");
  ASSERT_TRUE(wa);
  EXPECT_TRUE(wa->running());
  wa->Refresh();  // nothing listed yet
  // strategies[0] serves node a, the first one added. The clock is not moved, so the Refresh below
  // is what finds A.
  f.strategies[0]->Set({"A"});
  wa->Refresh();
  EXPECT_THAT(f.Sources(), ElementsAre("A"));

  // Removing the node stops its watcher and leaves its tailer to the manager's stop.
  ASSERT_TRUE(f.wm->Remove(Background(), f.a, FileSource("/logs/*.log")));
  EXPECT_FALSE(wa->running());
  EXPECT_EQ(f.made["A"]->stops, 0);

  // Only b's watcher is left: a's was dropped from the count on removal, though its tailer still
  // runs.
  EXPECT_EQ(*f.wm->Health().Metrics.Find("watchers"), Value::Int64(1));
  ASSERT_TRUE(f.root->Stop(Background()));
  EXPECT_TRUE(f.wm->Stopped());
  EXPECT_TRUE(f.r.run.health->Reporters().empty()) << "every report withdrawn";
  EXPECT_TRUE(f.m->Stopped());
  // A outlived its watcher and is stopped exactly once, by the manager's stop within the root's.
  EXPECT_EQ(f.made["A"]->stops, 1);
  EXPECT_FALSE(f.wm->WatcherOf("b")->running()) << "stopped by the watch master's register";
  ASSERT_TRUE(f.wm->Add(Background(), f.a, FileSource("/logs/*.log"))) << "nothing happens";
  ASSERT_TRUE(f.wm->Remove(Background(), f.a, FileSource("/logs/*.log")));
  // Both calls above succeed on a stopped watch master without reaching the maker; another watcher
  // would have made a third strategy.
  EXPECT_EQ(f.strategies.size(), 2u);
}

// The watch master counts as stopped only once its manager is. A failed Stop returns the manager's
// error and leaves the state open, so calling it again tries the remaining tailers.
TEST(WatchMaster, AManagerThatFailsToStopIsTriedAgain) {
  WatchMasterFixture f;
  model::SourceDef hec;
  hec.Type = "SplunkHEC";
  hec.Path = "hec";
  ASSERT_TRUE(f.wm->Add(Background(), f.a, hec));
  f.made["hec"]->fail_stop = true;
  auto first = f.wm->Stop(Background());
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("failed to stop input node manager, err:"));
  EXPECT_FALSE(f.wm->Stopped());
  f.made["hec"]->fail_stop = false;
  ASSERT_TRUE(f.wm->Stop(Background()));
  EXPECT_TRUE(f.wm->Stopped());
}

TEST(WatchMaster, SourceDefinitionsInLogLinesMaskSecrets) {
  WatchMasterFixture f;
  auto def = FileSource("/logs/*.log");
  // The unclosed parenthesis is there to make building the watcher fail, because that error
  // message prints the whole source definition.
  def.Files.Exclude = {"(bad"};
  def.AWSAccessSecret = "very-secret-value";
  // Built without the fixture's maker: that one accepts any definition, and the error wanted here
  // comes from the default one.
  auto wm = NewDefaultWatchMaster(f.r.View(), "other", *f.root, f.m);
  auto added = wm->Add(Background(), f.a, def);
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().message(), HasSubstr("unable to get watcher for source definition:"));
  EXPECT_THAT(added.error().message(), ::testing::Not(HasSubstr("very-secret-value")));
}

// Each line takes a round trip: the test sends it, the tailer hands it to the node, and then the
// same text comes back as confirmation. A producer can therefore wait for the confirmation and
// know that the line has been processed.
TEST(MemoryInput, ConfirmsEachLineAfterTheNodeProcessedIt) {
  InputsRun r;
  auto node = std::make_shared<CollectingInputNode>("mem");
  model::SourceDef def;
  def.Type = "MemoryInput";
  def.Host = "FQ_TEST";
  def.InputChannel = std::make_shared<Channel<std::string>>(0);
  def.InputAcknowledged = std::make_shared<Channel<std::string>>(0);
  auto t = NewTailer(r.View(), node, {}, nullptr, {}, def);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Name(), "mem-tailer");
  ASSERT_TRUE((*t)->Start(Background()));
  for (std::string line : {"one", "two", "three"}) {
    ASSERT_TRUE(def.InputChannel->SendFor(60s, line));
    auto ack = def.InputAcknowledged->ReceiveFor(60s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, line);
    // No Wait is needed, because the confirmation has already arrived. If it were sent before
    // Process returned, this read could find the previous line, or none at all for "one".
    EXPECT_EQ(node->Lines().back(), line) << "processed before confirmed";
  }
  EXPECT_THAT(node->Lines(), ElementsAre("one", "two", "three"));
  // A confirmation nobody takes does not hold the stop up.
  ASSERT_TRUE(def.InputChannel->SendFor(10s, std::string("four")));
  // Makes sure the fourth item has passed through the node before Stop, so that the stop meets the
  // confirmation nobody takes and not a line still to be read.
  ASSERT_TRUE(node->Wait(4));
  ASSERT_TRUE((*t)->Stop(Background()));
  ASSERT_TRUE((*t)->Stop(Background()));
  EXPECT_TRUE(r.run.log.Has("mem-tailer stopped"));
}

// The "replaced_node_type" attribute chooses the source values, so nodes further on see the fields
// that the replaced input would have set. A type with no values of its own, such as tcp_input,
// gets just its src_type.
TEST(MemoryInput, StandsInForTheReplacedTypeWithTestSourceValues) {
  struct Case {
    std::string replaced;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases{
      {"file_input", {{"src_type", "file_input"}, {"file_path", "test/file/path"}}},
      {"kubernetes_input",
       {{"src_type", "kubernetes_input"},
        {"k8s_namespace", "test_namespace"},
        {"k8s_controller_kind", "Deployment"},
        {"k8s_controller_logical_name", "test_deployment"},
        {"k8s_pod_name", "test_pod"},
        {"k8s_container_name", "test_container"},
        {"k8s_container_image", "test_image:latest"}}},
      {"tcp_input", {{"src_type", "tcp_input"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replaced);
    InputsRun r;
    auto node = std::make_shared<CollectingInputNode>("mem");
    model::SourceDef def;
    def.Type = "MemoryInput";
    def.InputChannel = std::make_shared<Channel<std::string>>(0);
    // Made directly and not through NewTailer, since the test needs the concrete type to reach
    // source_map(). The tailer is not started: the map is ready once it is built.
    auto t = NewMemoryTailer(MemoryRuntime::From(r.View()), def, kMemoryInputAddress, node,
                             {{"replaced_node_type", c.replaced}});
    const ValueMap* m = t->source_map().AsMap();
    ASSERT_NE(m, nullptr);
    for (const auto& [k, v] : c.want) {
      ASSERT_NE(m->Find(k), nullptr) << k;
      EXPECT_EQ(m->Find(k)->String(), v) << k;
    }
    // Values of one type must not leak into another: file_path is present for file_input and
    // absent for the other two.
    EXPECT_EQ(m->Contains("file_path"), c.replaced == "file_input");
    if (c.replaced == "kubernetes_input") {
      // The labels are a nested map, not a string, so they cannot go into the table of wanted
      // values above.
      ASSERT_NE(m->Find("k8s_labels"), nullptr);
      EXPECT_EQ(m->Find("k8s_labels")->AsMap()->Find("app")->String(), "test_app");
    }
  }
}

// In aggregator mode the file source still gets the usual TailerConsumerV2 wrapper, but the tailer
// inside is one that does nothing. Callers can start and stop it like any other and need no
// special case for the mode.
TEST(GraphInputFactory, AnAggregatorRunsNoFirstGenerationInput) {
  InputsRun r;
  r.run.settings.AgentMode = "aggregator";
  auto node = std::make_shared<CollectingInputNode>("files");
  auto t = NewTailer(r.View(), node, {}, nullptr, {}, FileSource("/var/log/a.log"));
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_NE(dynamic_cast<TailerConsumerV2*>(t->get()), nullptr);
  EXPECT_EQ((*t)->Name(), "NoOpTailer");
  ASSERT_TRUE((*t)->Start(Background()));
  ASSERT_TRUE((*t)->Stop(Background()));
}

TEST(MemoryInput, AClosedProducerMakesNoItemsAndStillStops) {
  InputsRun r;
  auto node = std::make_shared<CollectingInputNode>("mem");
  model::SourceDef def;
  def.Type = "MemoryInput";
  def.InputChannel = std::make_shared<Channel<std::string>>(0);
  def.InputAcknowledged = std::make_shared<Channel<std::string>>(0);
  auto t = NewTailer(r.View(), node, {}, nullptr, {}, def);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Start(Background()));
  // Receiving from a closed channel must not be taken for an empty line: the node would then get
  // an item with empty text, and Lines would not be empty. The tailer also has to leave its loop
  // so that Stop can return.
  def.InputChannel->Close();
  ASSERT_TRUE((*t)->Stop(Background()));
  EXPECT_THAT(node->Lines(), IsEmpty());
}

// The list of names is the contract: a new input type has to be added here and be known to
// IsGraphOwnInputType as well, or the two would disagree on which inputs belong to the graph.
TEST(GraphInputFactory, EveryOwnInputTypeHasItsMaker) {
  auto sources = NewGraphInputRegistry();
  ASSERT_TRUE(Register(*sources));
  EXPECT_THAT(sources->Names(),
              ElementsAre("AgentComponentsHealth", "AgentNodeHealth", "AgentStats",
                          "ContainerStats", "Docker", "K8sMetrics", "K8sTraffic", "MemoryInput",
                          "PipelineIOStats", "SplunkHEC", "SystemStats"));
  for (const auto& name : sources->Names()) EXPECT_TRUE(IsGraphOwnInputType(name)) << name;
  // A filled table refuses to be filled again, by each folder's share of it too.
  EXPECT_FALSE(Register(*sources));
  // Both calls run before the loop starts, each against the table filled above, so each must
  // report its own clash.
  for (auto again :
       {stats::RegisterStatsInputs(*sources), k8smetrics::RegisterMetricsInput(*sources)}) {
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message(), ::testing::HasSubstr("is already registered"));
  }
  InputsRun r;
  auto node = std::make_shared<CollectingInputNode>("own");
  model::SourceDef def;
  def.Type = "K8sTraffic";
  auto traffic = NewTailer(r.View(), node, {}, nullptr, {}, def);
  ASSERT_TRUE(traffic) << traffic.error().message();
  EXPECT_EQ((*traffic)->Name(), "k8s-traffic-tailer-v3");
  // The graph's own inputs are returned bare. Only first-generation tailers are wrapped in
  // TailerConsumerV2, so the failed cast shows which side made this one.
  EXPECT_EQ(dynamic_cast<TailerConsumerV2*>(traffic->get()), nullptr);
}

TEST(GraphInputFactory, FileSourcesGetTheFirstGenerationTailerBehindTheDecorator) {
  InputsRun r;
  test::TempDir dir("factory");
  auto node = std::make_shared<CollectingInputNode>("files");
  auto def = FileSource(dir.Path("app.log"));
  auto t = NewTailer(r.View(), node, {}, nullptr, {}, def);
  ASSERT_TRUE(t) << t.error().message();
  auto* consumer = dynamic_cast<TailerConsumerV2*>(t->get());
  ASSERT_NE(consumer, nullptr);
  // The wrapper passes on the name of the tailer inside it, so logs show the source and not the
  // wrapper.
  EXPECT_EQ((*t)->Name(), consumer->tailer().Name());
  EXPECT_EQ((*t)->Name(), def.Name() + "-tailer");

  model::SourceDef lower;
  lower.Type = "docker";  // not the container input: the first-generation table decides
  // Type names are matched by case: "Docker" is one of the graph's own inputs, while "docker"
  // falls through to the first-generation table and is refused there.
  auto refused = NewTailer(r.View(), node, {}, nullptr, {}, lower);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("unsupported source type"));
}

}  // namespace
}  // namespace fq::graph::inputs

namespace fq::graph::inputs {
namespace {

// Changes the source map of the first item it sees, and of a copy of the second, and records
// the tag every item carries when it arrives.
class SourceWritingNode final : public graph::InputNode {
 public:
  // Peels off decorators one at a time until the item underneath is reached. The last cast is to a
  // reference, so an item that is not a DefaultItem throws std::bad_cast and fails the test
  // instead of being skipped.
  static item::DefaultItem& Of(item::Item& i) {
    if (auto* d = dynamic_cast<item::Decorator*>(&i)) return Of(d->Wrapped());
    return dynamic_cast<item::DefaultItem&>(i);
  }
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "writer"; }
  void Process(const Context&, item::Item& item) override {
    // Recorded before any write below, so each entry shows what the item arrived with. If items
    // shared one source map, the second and third entries would read "changed-by-first".
    tags.emplace_back(Of(item).GetTag());
    if (tags.size() == 1) Of(item).SetFqMapField("tag", Value("changed-by-first"));
    // The second item checks the other direction: a write to a deep copy must show in the copy and
    // leave the item it was taken from as it was.
    if (tags.size() == 2) {
      auto copy = item.DeepCopy();
      Of(*copy).SetFqMapField("tag", Value("changed-in-copy"));
      copy_tag = Of(*copy).GetTag();
      original_after_copy = Of(item).GetTag();
    }
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return testing::InputSpec(); }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  std::vector<std::string> tags;
  std::string copy_tag, original_after_copy;
};

TEST(InputNodeDecorator, ItemsOfOneSourceNeverSeeEachOthersSourceMapWrites) {
  InputsRun r;
  auto node = std::make_shared<SourceWritingNode>();
  auto def = FileSource("/a.log");
  auto d = decorators::NewInputNodeIngester({nullptr, r.factory, r.run.log.logger}, node, def);
  ASSERT_TRUE(d->SetSource(def, "10.0.0.1", "cfg", nullptr));
  model::Message m;
  m.Data = {'x'};
  // All three items go through the same decorator with the source set once, the case in which a
  // source map could be shared between them. The expected "t" is the tag from FileSource.
  for (int i = 0; i < 3; ++i) d->Ingest(m);
  EXPECT_THAT(node->tags, ElementsAre("t", "t", "t"));
  EXPECT_EQ(node->copy_tag, "changed-in-copy");
  EXPECT_EQ(node->original_after_copy, "t");
}

}  // namespace
}  // namespace fq::graph::inputs
