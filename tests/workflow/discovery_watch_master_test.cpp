// The default watch master: static sources announced at once, discoverable ones handed to shared
// watchers stopped through the master's register, and the process's one current master.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/workflow/discovery/watch_master.h"
#include "model/fake_run.h"

namespace fq::workflow::discovery {
namespace master_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists nothing, so a watcher built on it has nothing to announce and any operation in a queue
// must come from the master. Its name gives the health reporter "Watcher-Empty".
class EmptyStrategy final : public ingest::discovery::Strategy {
 public:
  ingest::discovery::ItemAttributes GetCustomAttributes(
      const ingest::discovery::WatchItem&) override {
    return {};
  }
  Result<ingest::discovery::WatchItems> List() override { return ingest::discovery::WatchItems{}; }
  std::string Name() const override { return "Empty"; }
  void PopulateSrcDef(model::SourceDef&, const ingest::discovery::WatchItem&) override {}
  void Stop() override {}
};

// Keeps the last custom tags registered for each source, keyed by the name the master passes; the
// lookups return nothing.
class RecordingAttributes final : public model::AttributeProvider {
 public:
  model::ObservationAttributes Get(std::string_view) override { return {}; }
  model::TagsData GetCustomTags(std::string_view) override { return {}; }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "RecordingAttributes"; }
  void RegisterCustomTags(std::string_view source, const model::TagsData& tags) override {
    std::lock_guard lock(mu);
    registered[std::string(source)] = tags;
  }
  void RegisterHiddenCustomTags(std::string_view,
                                const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
  std::mutex mu;
  std::map<std::string, model::TagsData> registered;
};

// Shares the workflow's queue to find out whether the Add is already there when the announcement
// arrives, and then fails every add to show that the master carries on.
class RecordingAggregator final : public PipelineAnnouncer {
 public:
  explicit RecordingAggregator(std::shared_ptr<PipelineQueue> q) : queue(std::move(q)) {}
  Result<void> AddPipelineDef(const Context&, const Announcement& a) override {
    // Despite its name this is a yes or no: true if an operation was already queued. TryReceive
    // would take that operation out, so the later check for the Add also depends on the right
    // order.
    seen_queue_size = queue->TryReceive().has_value();
    last = a;
    return Errorf("unreachable");
  }
  Result<void> RemovePipelineDef(const Context&, const Announcement&) override { return {}; }
  std::shared_ptr<PipelineQueue> queue;
  // Starts as true, so the test also fails if the announcement is never made.
  bool seen_queue_size = true;
  Announcement last;
};

// The members the register and the watchers rely on, the run and the cache, are declared before
// the register and so outlive it.
struct Fixture {
  model::testing::FakeRun run;
  WatcherCache cache;
  std::unique_ptr<runtime::StopRegister> run_register =
      runtime::NewStopRegister("run", 1s, *run.log.logger);
  int strategies = 0;
  bool strategy_fails = false;

  // Returns a new runtime at each call, which a test may change before it hands it on. The factory
  // captures this, so it sees strategy_fails as it is when a watcher is requested, not when the
  // runtime was made.
  WatcherRuntime Runtime() {
    WatcherRuntime rt;
    rt.run = run.Services();
    rt.host = "host1";
    rt.strategy =
        [this](const model::SourceDef&) -> Result<std::shared_ptr<ingest::discovery::Strategy>> {
      // Checked before the count, so strategies counts only those that were really made.
      if (strategy_fails) return Errorf("bad pattern");
      ++strategies;
      return std::shared_ptr<ingest::discovery::Strategy>(std::make_shared<EmptyStrategy>());
    };
    return rt;
  }
};

// The type decides the way a source takes: Exec and Port are announced directly, File and Docker
// need a watcher. The same type and name give equal sources, which is what lets two workflows
// share one.
model::PipelineDef Def(std::string type, std::string name) {
  model::PipelineDef d;
  d.Workflow = "wf";
  d.Source.Type = std::move(type);
  d.Source.Path = "/logs/" + name;
  d.Source.ExecName = name;
  d.Rule.Name = "r";
  return d;
}

std::vector<std::string> Drain(PipelineQueue& q) {
  std::vector<std::string> out;
  while (auto op = q.TryReceive()) out.push_back(op->Operation + " " + op->Source.Type);
  return out;
}

// While a master runs, Get returns the same pointer; after its stop, a new one. The test still
// holds the first master at that point, so its address cannot be reused and comparing the pointers
// is meaningful.
TEST(WatchMaster, OneCurrentMasterPerRunAndANewOneAfterItStops) {
  Fixture f;
  WatchMasterSlot slot;
  WatchMasterParams p{f.Runtime(), &f.cache, f.run_register.get(), nullptr, nullptr, nullptr, false};
  auto first = slot.Get(p);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->Name(), "DefaultWatchMaster");
  auto again = slot.Get(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE((*first)->Stop(Background()));
  EXPECT_TRUE((*first)->Stopped());
  auto next = slot.Get(p);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *first);

  Fixture g;
  g.run.settings.AgentMode = std::string(model::kAgentModeAggregator);
  WatchMasterSlot agg_slot;
  WatchMasterParams ap{g.Runtime(), &g.cache, g.run_register.get(), nullptr, nullptr, nullptr, false};
  // The mode asks for an aggregator's master, but events and adaptor are still null, so Get fails.
  // The failure leaves the slot usable: the same slot succeeds once both are set.
  EXPECT_FALSE(agg_slot.Get(ap)) << "an aggregator needs its own master";
  auto view = std::make_shared<adaptor::StaticView>();
  view->agent_mode = "aggregator";
  ap.events = g.run.events;
  ap.adaptor = view;
  auto agg = agg_slot.Get(ap);
  ASSERT_TRUE(agg) << agg.error().message();
  EXPECT_EQ((*agg)->Name(), "AggregatorWatchMaster");
  EXPECT_EQ(*agg_slot.Get(ap), *agg) << "kept while it runs";
}

// The slot is the process's and outlives runs: what a run's master holds must go when that
// run has stopped it, not when a later run asks for its own.
TEST(WatchMaster, TheSlotLetsGoOfAMasterOnlyOnceItIsStopped) {
  Fixture f;
  WatchMasterSlot slot;
  WatchMasterParams p{f.Runtime(), &f.cache, f.run_register.get(), nullptr, nullptr, nullptr, false};
  // A weak pointer lets the test watch the master's lifetime without extending it.
  std::weak_ptr<WatchMaster> held;
  {
    // The inner scope drops the test's own strong reference, so that what keeps the master alive
    // afterwards is the register or the slot.
    auto master = slot.Get(p);
    ASSERT_TRUE(master) << master.error().message();
    held = *master;
  }
  // Has no effect on a master that still runs, so it may be called at any time without ending a
  // run's current master.
  slot.ReleaseStopped();
  ASSERT_FALSE(held.expired()) << "a running master stays the current one";
  EXPECT_EQ(*slot.Get(p), held.lock());
  // The run ends: its register stops the master and goes.
  ASSERT_TRUE(f.run_register->Stop(Background()));
  ASSERT_TRUE(held.lock()->Stopped());
  // The register goes before the check, so that it cannot be what keeps the master alive; the slot
  // is then the last holder.
  f.run_register.reset();
  ASSERT_FALSE(held.expired()) << "only the slot holds it now";
  slot.ReleaseStopped();
  EXPECT_TRUE(held.expired()) << "the stopped master is still held by the slot";
}

TEST(WatchMaster, StaticSourcesAreAnnouncedAtOnceAndStartNoWatcher) {
  Fixture f;
  auto rt = f.Runtime();
  auto attrs = std::make_shared<RecordingAttributes>();
  rt.attributes = attrs;
  // Notes the size of each batch. A single entry of 2 means that both definitions were registered
  // in one call and not one by one.
  std::vector<size_t> generator;
  rt.register_pipeline_defs = [&](const std::vector<model::PipelineDef>& defs) -> Result<void> {
    generator.push_back(defs.size());
    return {};
  };
  auto master = NewDefaultWatchMaster(rt, f.cache, *f.run_register);
  auto q = std::make_shared<PipelineQueue>(8);
  auto a = Def("Exec", "a"), b = Def("Port", "b");
  // Attributes of the source must come out as custom tags, next to the logicalSource tag that the
  // master adds itself.
  a.Source.Attributes = {{"team", "shop"}};
  ASSERT_TRUE(master->Add({"wf", q, {a, b}, nullptr}));
  EXPECT_THAT(Drain(*q), ElementsAre("Add Exec", "Add Port"));
  // No strategy was requested, so no watcher was made for the Exec and Port sources.
  EXPECT_EQ(f.strategies, 0);
  EXPECT_THAT(generator, ElementsAre(2u));
  const auto& tags = attrs->registered.at(a.Source.GroupName());
  EXPECT_EQ(tags.Tags.at("team"), "shop");
  EXPECT_TRUE(tags.Tags.contains("logicalSource"));
  // Each tag is expected to have its metadata entry, so the two maps have the same size.
  EXPECT_EQ(tags.Metadata.size(), tags.Tags.size());
}

TEST(WatchMaster, ProcessorsTellTheAggregatorBeforeTheAddAndGoOnWhenItFails) {
  Fixture f;
  f.run.settings.AgentMode = std::string(model::kAgentModeProcessor);
  auto rt = f.Runtime();
  auto q = std::make_shared<PipelineQueue>(8);
  // The announcer gets the same queue as the workflow; otherwise it could not tell whether the Add
  // came before the announcement.
  auto agg = std::make_shared<RecordingAggregator>(q);
  rt.aggregator = agg;
  auto master = NewDefaultWatchMaster(rt, f.cache, *f.run_register);
  ASSERT_TRUE(master->Add({"wf", q, {Def("Exec", "a")}, nullptr}));
  EXPECT_FALSE(agg->seen_queue_size) << "announced before the Add was queued";
  EXPECT_EQ(agg->last.workflow, "wf");
  EXPECT_EQ(agg->last.custom_tags.Tags, agg->last.logical_source_tags);
  // The Add is still in the queue, so the failed announcement neither held it back nor took it
  // out.
  EXPECT_THAT(Drain(*q), ElementsAre("Add Exec"));
  EXPECT_TRUE(f.run.log.Has("Failed to send pipelinedef add to aggregator. ignoring this error."));
}

// The two workflows have their own queues but equal File sources, so the second Add must find the
// first one's watcher in place of making another.
TEST(WatchMaster, WorkflowsOnOneFileInputShareAWatcherStoppedWithTheRun) {
  Fixture f;
  auto master = NewDefaultWatchMaster(f.Runtime(), f.cache, *f.run_register);
  auto q1 = std::make_shared<PipelineQueue>(8), q2 = std::make_shared<PipelineQueue>(8);
  ASSERT_TRUE(master->Add({"wf1", q1, {Def("File", "x")}, nullptr}));
  ASSERT_TRUE(master->Add({"wf2", q2, {Def("File", "x")}, nullptr}));
  EXPECT_EQ(f.strategies, 1) << "one shared watcher";
  EXPECT_TRUE(Drain(*q1).empty()) << "the watcher announces, not the master";
  EXPECT_EQ(f.run.health->Reporters().count("Watcher-Empty"), 1u) << "started";

  // The run's stop: the watchers first (waited for on the clock), then the master.
  std::atomic<bool> stopped{false};
  // The stop waits on the fake clock, so it gets a thread of its own. That keeps this one free to
  // notice a hang and move the time if needed.
  std::thread stop([&] {
    EXPECT_TRUE(f.run_register->Stop(Background(f.run.clock)));
    stopped = true;
  });
  // Polls in real time for up to 30000 ms, about 30 s, and ends as soon as the stop is through.
  // The fake clock stands still meanwhile, so a stop that needs a timeout shows up as a failure.
  for (int i = 0; i < 30000 && !stopped; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped) << "the watchers end without the clock moving";
  // Reached with stopped still false only when the check above has failed; without the step the
  // join could wait forever.
  if (!stopped) f.run.clock.Advance(1s);  // lets the register's waits run out
  stop.join();
  EXPECT_TRUE(master->Stopped());
  // A stopped watcher also has to remove its health reporter, or the run would go on reporting on
  // something that has ended.
  EXPECT_EQ(f.run.health->Reporters().count("Watcher-Empty"), 0u);
  EXPECT_FALSE(f.run.log.Has("timed out")) << "an idle watcher stops at once";
}

// The Exec source comes first in the list and could have been announced before the Docker source
// fails. The empty queue shows that the watchers are obtained before anything is sent, so a failed
// Add leaves no half-started workflow behind.
TEST(WatchMaster, ADiscoverableSourceWithoutAWatcherFailsTheWorkflow) {
  Fixture f;
  f.strategy_fails = true;
  auto master = NewDefaultWatchMaster(f.Runtime(), f.cache, *f.run_register);
  auto q = std::make_shared<PipelineQueue>(8);
  auto added = master->Add({"wf", q, {Def("Exec", "a"), Def("Docker", "d")}, nullptr});
  ASSERT_FALSE(added);
  // The error names the step that failed and carries the factory's own message after it.
  EXPECT_THAT(added.error().message(), HasSubstr("unable to get watcher for sourceDef"));
  EXPECT_THAT(added.error().message(), HasSubstr("err: bad pattern"));
  EXPECT_TRUE(Drain(*q).empty()) << "the workflow's static sources are not announced";
}

}  // namespace master_test
}  // namespace fq::workflow::discovery
