// The pipeline manager with fake tailers and ingesters: one build per workflow and group, the
// removal order, the routing and pool settings, onboarding and stopping.
#include "fq/workflow/pipeline/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/workflow/store/provider.h"
#include "support/eventually.h"
#include "workflow/fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// What the fake tailers saw: the sources started and stopped and how many options each got.
class TailerLog {
 public:
  void Started(const std::string& source, size_t options) {
    std::lock_guard lock(mu_);
    started_.push_back(source);
    // A source that is started again overwrites its earlier count, while the list of started
    // sources keeps both entries.
    options_[source] = options;
    cv_.notify_all();
  }
  void Stopped(const std::string& source) {
    std::lock_guard lock(mu_);
    stopped_.push_back(source);
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    // The total counts all starts since the log was made. The 20 seconds are real time and bound a
    // test whose tailer does not start.
    return cv_.wait_for(lock, 20s, [&] { return started_.size() >= n; });
  }
  bool WaitStopped(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return stopped_.size() >= n; });
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  size_t options(const std::string& source) const {
    std::lock_guard lock(mu_);
    // Asking for a source that has not been started throws, which fails the test rather than
    // passing as 0.
    return options_.at(source);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_, stopped_;
  std::map<std::string, size_t> options_;
};

// Reads no input and runs no thread: it reports its start and stop to the shared log and succeeds
// at both. The log is held by shared pointer, so it lives as long as any tailer that may still
// write to it.
class FakeTailer final : public ingest::Tailer {
 public:
  FakeTailer(std::string source, size_t options, std::shared_ptr<TailerLog> log)
      : source_(std::move(source)), options_(options), log_(std::move(log)) {}
  std::string Name() const override { return source_ + "-tailer"; }
  Result<void> Start(const Context&) override {
    log_->Started(source_, options_);
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    log_->Stopped(source_);
    return Ok();
  }
  fq::Health Health() override { return LifecycleHealth("tailer", true); }

 private:
  std::string source_;
  size_t options_;
  std::shared_ptr<TailerLog> log_;
};

// Keeps the channel each source's ingester was given.
class FakeIngesters final : public model::IngesterFactory {
 public:
  // Messages are dropped, so these tests cover how the manager sets things up and not what flows
  // through the pipes.
  struct Ingester final : model::Ingester {
    void Ingest(const model::Message&) override {}
    std::string Name() const override { return "fake-ingester"; }
    Result<void> Stop(const Context&) override { return Ok(); }
  };
  Result<std::shared_ptr<model::Ingester>> Create(std::string_view,
                                                  std::shared_ptr<model::MessageChannel> messages,
                                                  const model::SourceDef& source) override {
    std::lock_guard lock(mu_);
    // Holding a share of the channel keeps the address from being reused, so comparing two
    // addresses from ChannelOf tells reliably whether two sources got the same channel. A second
    // ingester for a source replaces the first entry.
    channels_[source.Name()] = std::move(messages);
    return std::make_shared<Ingester>();
  }
  model::MessageChannel* ChannelOf(const std::string& source) const {
    std::lock_guard lock(mu_);
    // A source without an ingester gives null, so a test that compares two channels should first
    // know that one exists; two nulls would compare equal.
    auto it = channels_.find(source);
    return it == channels_.end() ? nullptr : it->second.get();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<model::MessageChannel>> channels_;
};

struct Setup {
  bool onboarding = false;
  std::map<std::string, std::string> vars;
};

// A manager over the recording rows with workflows "W" and "V" registered.
struct Managed {
  // The engine's configuration callback reads events and limits, and members are initialised in
  // declaration order, so both have to be declared above e. The manager comes last and is
  // therefore destroyed first.
  explicit Managed(Setup s = {})
      : e([&](RunViewsConfig& c) {
          c.events = events;
          c.rate_limits = limits;
          c.onboarding = s.onboarding;
          for (const auto& [k, v] : s.vars) c.vars.Set(k, v);
        }) {
    // The local copy lets the factory below capture the shared log itself and not the Managed
    // object.
    auto log = tailers;
    m = std::make_shared<Manager>(
        e.views->Manager(), ingesters, nullptr, nullptr,
        [log](const ManagerRuntime&, std::shared_ptr<model::Ingester>,
              std::shared_ptr<ingest::cursor::Provider>, std::shared_ptr<model::SourceGenerator>,
              const model::SourceDef& source, const std::vector<ingest::file::TailerOption>& options) {
          // An empty second value means that no error occurred. The options are only counted,
          // because their number tells whether the manager asked for a look-back.
          return ingest::NewTailerResult{
              std::make_shared<FakeTailer>(source.Name(), options.size(), log), std::nullopt};
        });
    // Workflows are registered before a test starts the manager. Any other name is unknown to it,
    // which the error test relies on.
    for (const char* name : {"W", "V"}) m->RegisterWorkflow(e.Workflow(name));
  }
  // Stopping twice is allowed, so this is fine after a test that has stopped the manager itself.
  ~Managed() { (void)m->Stop(Background()); }

  std::shared_ptr<wftest::RecordingEvents> events = std::make_shared<wftest::RecordingEvents>();
  std::shared_ptr<store::StaticRateLimitProvider> limits =
      std::make_shared<store::StaticRateLimitProvider>();
  std::shared_ptr<TailerLog> tailers = std::make_shared<TailerLog>();
  std::shared_ptr<FakeIngesters> ingesters = std::make_shared<FakeIngesters>();
  wftest::Engine e;
  std::shared_ptr<Manager> m;
};

// Sources with this glob share one group although their paths differ, while plain file sources
// with different paths get groups of their own.
model::SourceDef Globbed(const std::string& path) {
  auto s = wftest::FileSource(path);
  s.GlobPath = "/logs/*.log";
  return s;
}

// The rule's name becomes part of the name of its rate limiter, which the onboarding test looks up
// as "patterns".
model::PipelineDef Clustered(const std::string& workflow, model::SourceDef source) {
  model::RuleDef r;
  r.Name = "rules";
  auto rule = std::make_shared<model::ClusterRule>();
  rule->Name = "patterns";
  r.Cluster = rule;
  return wftest::Def(workflow, std::move(source), std::move(r));
}

// Every build of a workflow-group pair announces itself.
// Waits (in real time, boundedly) until the onboarding timer waits for the clock.
bool TimerArmed(const Manager& m) {
  test::Eventually([&] { return m.OnboardingTimerArmed(); }, 20s);
  // The state is asked for again after the wait, so a timeout comes back as false and fails the
  // caller's assertion.
  return m.OnboardingTimerArmed();
}

size_t Builds(const Managed& t) { return t.events->Count(model::kPipelineDefAddedEvent); }

TEST(Manager, TwoSourcesOfAGroupShareOneBuildAndOneChannel) {
  Managed t;
  ASSERT_TRUE(t.m->Start(Background()));
  // The files differ but have the same glob, so they fall into one group. The second add finds the
  // pipes of W and that group in place and adds just a tailer, fed into the same channel.
  const auto a = wftest::Def("W", Globbed("/logs/a.log"));
  const auto b = wftest::Def("W", Globbed("/logs/b.log"));
  ASSERT_EQ(a.Source.GroupName(), b.Source.GroupName());
  ASSERT_TRUE(t.m->AddAndTail(a));
  ASSERT_TRUE(t.m->AddAndTail(b));
  EXPECT_EQ(Builds(t), 1u) << "the pipes are built once";
  EXPECT_EQ(t.events->Count(model::kPipelineDefAddedEvent), 1u);
  EXPECT_THAT(t.tailers->started(), ElementsAre(a.Source.Name(), b.Source.Name()));
  ASSERT_NE(t.ingesters->ChannelOf(a.Source.Name()), nullptr);
  EXPECT_EQ(t.ingesters->ChannelOf(a.Source.Name()), t.ingesters->ChannelOf(b.Source.Name()));
  EXPECT_EQ(t.m->TailerCount(), 2u);
  EXPECT_TRUE(t.m->HasKey("W", a.Source.GroupName()));
}

TEST(Manager, AnUnregisteredWorkflowIsAnErrorAndCounted) {
  Managed t;
  ASSERT_TRUE(t.m->Start(Background()));
  // Each failed add raises both error counts by one. Health stays good up to and including the
  // threshold and turns bad with the first error above it.
  for (int i = 1; i <= 6; ++i) {
    auto r = t.m->AddAndTail(wftest::Def("nope", wftest::FileSource("/a.log")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "workflow: nope not registered to pipeline");
    EXPECT_EQ(t.m->Errors(), i);
    EXPECT_EQ(t.m->RecentErrors(), i);
    EXPECT_EQ(t.m->Health().Status, i > kUnhealthyErrorCount ? kHealthNOK : kHealthOK) << i;
  }
  EXPECT_EQ(t.m->TailerCount(), 0u);
}

TEST(Manager, TheLastSourceOfAGroupTakesThePipesWithIt) {
  Managed t;
  ASSERT_TRUE(t.m->Start(Background()));
  const auto a = wftest::Def("W", Globbed("/logs/a.log"));
  const auto b = wftest::Def("W", Globbed("/logs/b.log"));
  const std::string g = a.Source.GroupName();
  ASSERT_TRUE(t.m->AddAndTail(a));
  ASSERT_TRUE(t.m->AddAndTail(b));
  ASSERT_TRUE(t.m->SourceRouter().HasGroup(g));

  // Removing the first source stops its tailer and nothing more, because the group still has "b".
  // The pipes and the router's entry are shared, so taking them away now would cut off the
  // remaining source.
  t.m->RemoveAndStopTailer(a);
  EXPECT_THAT(t.tailers->stopped(), ElementsAre(a.Source.Name()));
  EXPECT_TRUE(t.m->SourceRouter().HasGroup(g)) << "the pipes stay while a source is left";
  EXPECT_EQ(t.events->Count(model::kPipelineDefRemovedEvent), 0u);

  // With the last source gone, the route, the key, the group's attributes and the pipes all go,
  // and the removal is announced once for the group.
  t.m->RemoveAndStopTailer(b);
  EXPECT_THAT(t.tailers->stopped(), ElementsAre(a.Source.Name(), b.Source.Name()));
  EXPECT_FALSE(t.m->SourceRouter().HasGroup(g));
  EXPECT_EQ(t.events->Count(model::kPipelineDefRemovedEvent), 1u);
  EXPECT_FALSE(t.m->HasKey("W", g));
  EXPECT_THAT(t.e.attributes->Unregistered(), ElementsAre(g));

  // The key must have been cleared for this to work: a key left behind would make the add skip the
  // build and leave the source without pipes.
  ASSERT_TRUE(t.m->AddAndTail(a));
  EXPECT_EQ(Builds(t), 2u) << "a later add builds again";
  EXPECT_TRUE(t.m->SourceRouter().HasGroup(g));

  t.m->Remove(wftest::Def("W", wftest::FileSource("/never.log")));
  EXPECT_TRUE(t.e.run.log.Has("cannot remove its pipes")) << "an unknown group is only logged";
}

TEST(Manager, RemovingASharedGroupClearsEveryWorkflowOfIt) {
  Managed t;
  ASSERT_TRUE(t.m->Start(Background()));
  // Both workflows read the same source, so the pipes are built twice, once for each, while the
  // file is tailed once.
  const auto w = wftest::Def("W", Globbed("/logs/a.log"));
  const auto v = wftest::Def("V", Globbed("/logs/a.log"));
  const std::string g = w.Source.GroupName();
  ASSERT_TRUE(t.m->AddAndTail(w));
  ASSERT_TRUE(t.m->AddAndTail(v));
  EXPECT_EQ(Builds(t), 2u) << "one build per workflow";
  EXPECT_EQ(t.m->TailerCount(), 1u) << "one tailer per source";

  // Removing the source for W takes the whole group out of the router, which also cuts V off. The
  // key of V has to go with it, or the next add for V would take its pipes for built.
  t.m->RemoveAndStopTailer(w);
  EXPECT_FALSE(t.m->SourceRouter().HasGroup(g));
  EXPECT_FALSE(t.m->HasKey("W", g));
  EXPECT_FALSE(t.m->HasKey("V", g)) << "the other workflow's pipes went too";
  EXPECT_FALSE(t.m->PipeBuilder().HasSourceLevelPipe(g));

  // The build count goes from 2 to 3, which shows that the add for V did not rely on a stale key.
  ASSERT_TRUE(t.m->AddAndTail(v));
  EXPECT_EQ(Builds(t), 3u) << "so its next add builds them again";
  EXPECT_TRUE(t.m->SourceRouter().HasGroup(g));
}

TEST(Manager, RoutingAndPoolSettings) {
  struct Case {
    const char* routing;
    bool per_source;
  };
  // Routing per source is on unless the setting is exactly "0"; "false" and an empty value leave
  // it on.
  for (const Case c : {Case{"0", false}, Case{"1", true}, Case{"false", true}, Case{"", true}}) {
    SCOPED_TRACE(c.routing);
    Managed t({.onboarding = false, .vars = {{"FQ_PER_SOURCE_PARALLEL_ROUTING", c.routing}}});
    EXPECT_EQ(t.m->PerSourceRouting(), c.per_source);
    EXPECT_EQ(t.m->MessageBufferSize(), 1000);
    ASSERT_TRUE(t.m->Start(Background()));
    const auto a = wftest::Def("W", wftest::FileSource("/a.log"));
    const auto b = wftest::Def("W", wftest::FileSource("/b.log"));
    // The comparison below means something only for two groups, since sources of one group share a
    // channel under either setting.
    ASSERT_NE(a.Source.GroupName(), b.Source.GroupName());
    ASSERT_TRUE(t.m->AddAndTail(a));
    ASSERT_TRUE(t.m->AddAndTail(b));
    EXPECT_EQ(t.ingesters->ChannelOf(a.Source.Name()) == t.ingesters->ChannelOf(b.Source.Name()),
              !c.per_source)
        << "two groups share a channel only without per-source routing";
  }
  // The pool works the other way round from the routing: it is off unless the setting is exactly
  // "1", so "true" does not enable it.
  for (const auto& [value, pooled] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", false}, {"0", false}, {"", false}}) {
    SCOPED_TRACE(value);
    Managed t({.onboarding = false, .vars = {{"FQ_LOG_OBJECT_POOL_ENABLED", value}}});
    ASSERT_TRUE(t.m->Start(Background()));
    ASSERT_TRUE(t.m->AddAndTail(wftest::Def("W", wftest::FileSource("/a.log"))));
    // The pool is not visible from outside, so its presence is read from the health reporter that
    // it registers.
    const auto reporters = t.e.run.health->Reporters();
    EXPECT_EQ(std::any_of(reporters.begin(), reporters.end(),
                          [](const auto& r) { return r.first.starts_with("main-ilog-pool-"); }),
              pooled);
  }
}

// Each row gives a number of queued sources with the look-back size and the line rate expected for
// it. The more sources start together, the less each may read: 7 sources get 524288 and 416 lines,
// 150 get 1024 and 30.
TEST(Manager, OnboardingPicksTheRowOfTheQueuedSources) {
  struct Case {
    size_t sources;
    int64_t seek;
    int32_t lines;
  };
  for (const Case c : {Case{7, 524288, 416}, Case{150, 1024, 30}}) {
    SCOPED_TRACE(c.sources);
    EXPECT_EQ(OnboardingLimitFor(c.sources).seek_size, c.seek);
    Managed t({.onboarding = true, .vars = {}});
    ASSERT_TRUE(t.m->Start(Background()));
    std::vector<model::PipelineDef> defs;
    for (size_t i = 0; i < c.sources; ++i)
      defs.push_back(Clustered("W", wftest::FileSource(Sprintf("/s%d.log", i))));
    // During onboarding an add of a file source only queues its tailer, because the limits depend
    // on how many sources there are when the interval ends.
    for (const auto& d : defs) ASSERT_TRUE(t.m->AddAndTail(d));
    EXPECT_EQ(t.m->QueuedOnboardingSources(), c.sources);
    EXPECT_TRUE(t.tailers->started().empty()) << "they wait for the interval";

    // The timer has to be waiting on the clock before the clock moves, otherwise the 10 seconds
    // could pass unseen.
    ASSERT_TRUE(TimerArmed(*t.m));
    t.e.run.clock.Advance(10s);
    ASSERT_TRUE(t.tailers->WaitStarted(c.sources));
    // Once the queue is taken, this keeps the number that the limits were chosen by, while the
    // count of sources still waiting drops to zero.
    EXPECT_EQ(t.m->OnboardingQueueLength(), c.sources);
    EXPECT_EQ(t.m->QueuedOnboardingSources(), 0u);
    // The first and the last source stand for the whole batch: the limits have to reach both ends
    // of the queue.
    for (const auto& d : {defs.front(), defs.back()}) {
      EXPECT_EQ(t.tailers->options(d.Source.Name()), 1u) << "the look-back";
      EXPECT_EQ(t.limits->GetStaticRateLimit(d.Name() + "-patterns-clustering-static-rate-limiter"),
                c.lines);
    }

    // After the interval has passed, sources are no longer queued. A late one starts within
    // AddAndTail, so no wait is needed before the check.
    const auto late = wftest::Def("W", wftest::FileSource("/late.log"));
    ASSERT_TRUE(t.m->AddAndTail(late));
    EXPECT_TRUE(t.m->HasTailer(late.Source.Name())) << "after the tick: at once";
    EXPECT_EQ(t.tailers->options(late.Source.Name()), 0u) << "and without a look-back";
  }
}

TEST(Manager, OnboardingStartsOtherKindsAtOnce) {
  Managed t({.onboarding = true, .vars = {}});
  ASSERT_TRUE(t.m->Start(Background()));
  // The path is left empty because this source is identified by its container. Only its type keeps
  // it out of the onboarding queue.
  auto docker = wftest::FileSource("");
  docker.Type = "Docker";
  docker.ContainerID = "0123456789abcdef";
  docker.ContainerImage = "img";
  auto stats = wftest::FileSource("/stats");
  stats.AgentStats = true;
  ASSERT_TRUE(t.m->AddAndTail(wftest::Def("W", docker)));
  ASSERT_TRUE(t.m->AddAndTail(wftest::Def("W", stats)));
  // The clock has not moved, so whatever has started did so within AddAndTail. Nothing is queued
  // either, which shows that the statistics source is not merely waiting.
  EXPECT_THAT(t.tailers->started(), ElementsAre(docker.Name())) << "a statistics source has none";
  EXPECT_EQ(t.tailers->options(docker.Name()), 0u);
  EXPECT_EQ(t.m->QueuedOnboardingSources(), 0u);
  EXPECT_TRUE(t.m->HasKey("W", stats.GroupName())) << "its pipes are built all the same";
}

TEST(Manager, StopWhileTheOnboardingTimerWaitsStartsNoTailer) {
  Managed t({.onboarding = true, .vars = {}});
  ASSERT_TRUE(t.m->Start(Background()));
  ASSERT_TRUE(t.m->AddAndTail(wftest::Def("W", wftest::FileSource("/a.log"))));
  // Waiting here makes sure that Stop interrupts a timer that is really waiting, and not one that
  // has yet to be set.
  ASSERT_TRUE(TimerArmed(*t.m));
  ASSERT_TRUE(t.m->Stop(Background()));
  // The interval ends after the stop. A timer that was still alive would now take the queue and
  // start a tailer on a stopped manager.
  t.e.run.clock.Advance(10s);
  EXPECT_TRUE(t.tailers->started().empty());
  EXPECT_EQ(t.m->TailerCount(), 0u);
  EXPECT_EQ(t.m->QueuedOnboardingSources(), 1u) << "the queue was never taken";
}

TEST(Manager, StopStopsTailersThenTheRouterAndASecondStopDoesNothing) {
  Managed t;
  ASSERT_TRUE(t.m->Start(Background()));
  EXPECT_TRUE(t.e.run.health->Reporters().contains("PipelineManager"));
  const auto a = wftest::Def("W", wftest::FileSource("/a.log"));
  ASSERT_TRUE(t.m->AddAndTail(a));
  ASSERT_TRUE(t.m->Stop(Background()));
  EXPECT_THAT(t.tailers->stopped(), ElementsAre(a.Source.Name()));
  EXPECT_EQ(t.m->TailerCount(), 0u);
  EXPECT_FALSE(t.m->SourceRouter().Running());
  // The reporter that Start registered has to be gone after the stop, and the manager's own health
  // reads as bad from then on.
  EXPECT_FALSE(t.e.run.health->Reporters().contains("PipelineManager"));
  EXPECT_EQ(t.m->Health().Status, kHealthNOK);

  ASSERT_TRUE(t.m->Stop(Background())) << "a second stop";
  // The second stop succeeds without reaching the tailer again, so the tailer sees one stop in
  // all.
  EXPECT_EQ(t.tailers->stopped().size(), 1u);
  model::PipelineOp op;
  op.Operation = std::string(model::kPipelineOpAdd);
  // The send has to fail and not block, because after the stop no loop is left to take the
  // operation.
  EXPECT_FALSE(t.m->Notification().Send(Background(), op)) << "a stopped manager takes nothing";
  EXPECT_FALSE(t.m->Start(Background())) << "nor starts again";
}

// Runs two ways into the manager at once: one thread sends operations that the manager's loop
// carries out, the other calls Add and Remove directly. They use different workflows and groups,
// so the final counts can be told apart while both work on the same internal state.
TEST(Manager, TheOperationLoopAndTheDetectorActTogether) {
  Managed t;
  ASSERT_TRUE(t.m->Start(Background()));
  constexpr int kSources = 20;
  auto op_of = [](std::string_view kind, const model::PipelineDef& def) {
    model::PipelineOp op;
    // The assignment fills just the definition part of the operation, so the kind of operation is
    // set separately afterwards.
    static_cast<model::PipelineDef&>(op) = def;
    op.Operation = std::string(kind);
    return op;
  };
  std::thread discovery([&] {
    for (int i = 0; i < kSources; ++i)
      (void)t.m->Notification().Send(
          Background(), op_of(model::kPipelineOpAdd,
                              wftest::Def("W", wftest::FileSource(Sprintf("/d%d.log", i)))));
  });
  std::thread detector([&] {
    for (int i = 0; i < kSources; ++i) {
      auto def = wftest::Def("V", Globbed(Sprintf("/logs/x%d.log", i)));
      (void)t.m->Add(def);
      // Odd numbers are removed again at once, which leaves 10 of the 20 sources. All share one
      // glob and thus one group, so the group's pipes have to survive.
      if (i % 2 == 1) t.m->Remove(def);
    }
  });
  discovery.join();
  detector.join();
  // The join proves only that the operations were sent. The loop may still be working through
  // them, so the test waits for the tailers themselves.
  ASSERT_TRUE(t.tailers->WaitStarted(kSources));
  EXPECT_EQ(t.m->TailerCount(), static_cast<size_t>(kSources));
  const std::string glob_group = Globbed("/logs/x0.log").GroupName();
  EXPECT_TRUE(t.m->HasKey("V", glob_group)) << "half of the detector's sources are left";
  EXPECT_TRUE(t.m->SourceRouter().HasGroup(glob_group));

  for (int i = 0; i < kSources; ++i)
    (void)t.m->Notification().Send(
        Background(),
        op_of(model::kPipelineOpRemove, wftest::Def("W", wftest::FileSource(Sprintf("/d%d.log", i)))));
  // Stop would stop the remaining tailers as well. Waiting for all 20 first shows that the remove
  // operations did it.
  ASSERT_TRUE(t.tailers->WaitStopped(kSources));
  ASSERT_TRUE(t.m->Stop(Background()));
  EXPECT_EQ(t.m->TailerCount(), 0u);
  // A race that made an add or a removal fail would show up in this count even if the totals above
  // came out right.
  EXPECT_EQ(t.m->Errors(), 0);
}

TEST(Manager, ATailerThatCannotBeMadeIsAnError) {
  Managed t;
  // This second manager has a factory that fails, and it uses the views and ingesters of t.
  // Managed's destructor stops only its own manager, so this one is stopped at the end of the
  // test.
  auto m = std::make_shared<Manager>(
      t.e.views->Manager(), t.ingesters, nullptr, nullptr,
      [](const ManagerRuntime&, std::shared_ptr<model::Ingester>,
         std::shared_ptr<ingest::cursor::Provider>, std::shared_ptr<model::SourceGenerator>,
         const model::SourceDef&, const std::vector<ingest::file::TailerOption>&) {
        // The tailer is null and the error is set, so the manager has to look at the error before
        // it uses the tailer.
        return ingest::NewTailerResult{nullptr, Errorf("no such input")};
      });
  m->RegisterWorkflow(t.e.Workflow("X"));
  ASSERT_TRUE(m->Start(Background()));
  const auto a = wftest::Def("X", wftest::FileSource("/a.log"));
  auto r = m->AddAndTail(a);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to initialize tailer for source: " + a.Source.Name()));
  // The manager's message names the source and keeps the factory's own error inside it.
  EXPECT_THAT(r.error().message(), HasSubstr("no such input"));
  EXPECT_EQ(m->Errors(), 1);
  // The pipes are built before the tailer is made and are not taken down when that fails, so the
  // key is already there when the add is tried again.
  EXPECT_TRUE(m->HasKey("X", a.Source.GroupName())) << "the pipes stay for a retry";
  ASSERT_TRUE(m->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::pipeline
