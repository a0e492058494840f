/*
 * Drives the clusterer through its public interface with a fake store and a fake health registry,
 * both of which write down the calls they get in order. A shared environment builds the clusterer
 * on a fake clock, so the tests decide when time passes and when the retire task runs. Lines go in
 * through Process; the outcome is read from the cluster list, the store's calls, the health values
 * and the captured log. Settings have to be in the environment before the clusterer is made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/rules/rules.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The store's pattern side: records the calls; samples fail on demand.
class FakeStore final : public ptypes::MetricProvider {
 public:
  void Enqueue(const hist::Item&, const std::vector<hist::KeyVal>&) override {}
  void EnqueueAll(const std::map<std::string, double>&, const std::vector<hist::KeyVal>&) override {
  }
  std::optional<std::map<std::string, std::shared_ptr<hist::Stat>>> Peek() override {
    return std::nullopt;
  }
  Result<void> EnqueueAlert(const Context&, std::shared_ptr<metrics::Alert>) override {
    return Ok();
  }
  Result<void> AddClusterSample(const model::SourceDef&, std::shared_ptr<model::ClusterData> d,
                                const model::Log&) override {
    // The call is noted before the failure is decided, so a refused sample still shows up in
    // Calls().
    std::lock_guard lock(mu_);
    calls_.push_back("sample " + d->Pattern);
    if (fail_samples) return Errorf("store full");
    return Ok();
  }
  std::optional<ptypes::RuleContext> GetRuleContextSource(std::string_view, std::string_view,
                                                          std::string_view) override {
    return std::nullopt;
  }
  void RegisterClusterSource(const model::SourceDef& s,
                             std::shared_ptr<const model::ClusterRule>) override {
    Record("register " + s.Tag);
  }
  void RegisterContextSource(std::string_view, std::shared_ptr<ptypes::ContextProvider>) override {}
  void RegisterDropRateRecorder(const model::SourceDef&,
                                std::shared_ptr<metrics::ratelimit::DropRateRecorder>) override {}
  void RegisterRuleContextSource(std::string_view, std::string_view, std::string_view,
                                 std::string_view,
                                 std::shared_ptr<ptypes::ContextProvider>) override {}
  Result<void> RemoveCluster(const model::SourceDef&, uint64_t id) override {
    Record(Sprintf("remove %d", id));
    return Ok();
  }
  void UnRegisterContextSource(std::string_view) override {}
  void UnRegisterRuleContextSource(std::string_view) override {}
  void UnregisterClusters(const model::SourceDef& s) override { Record("unregister " + s.Tag); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts calls of all kinds together and gives up with false after 30 seconds of real time,
  // whatever the fake clock says.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
  }
  // The test writes this without the lock, so it has to be set before any line is processed.
  bool fail_samples = false;

 private:
  // Takes mu_ itself, so a caller must not already hold it: std::mutex cannot be locked twice by
  // one thread.
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Writes registrations as "+name" and removals as "-name" in one list, which lets a test check
// their relative order. Removal leaves the reporter in the map, so Get still finds it afterwards.
class Registrations final : public model::HealthManager {
 public:
  void Deregister(std::string_view name) override { Add("-" + std::string(name)); }
  void Register(std::string_view name, std::shared_ptr<model::Reporter> r) override {
    // Add locks and releases mu_ before the next line locks it again. Moving this call below the
    // lock would deadlock.
    Add("+" + std::string(name));
    std::lock_guard lock(mu_);
    reporters_[std::string(name)] = std::move(r);
  }
  // Temporary registrations look the same as lasting ones in the event list.
  void RegisterTemporarily(std::string_view name, std::shared_ptr<model::Reporter> r) override {
    Register(name, std::move(r));
  }
  Result<void> Start(const Context&) override { return Ok(); }
  std::string Name() const override { return "registrations"; }
  void Stop(runtime::StopCompletion) override {}
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::shared_ptr<model::Reporter> Get(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = reporters_.find(name);
    return it == reporters_.end() ? nullptr : it->second;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, std::shared_ptr<model::Reporter>> reporters_;
};

// Holds the fakes that one test shares with the clusterer it makes. The store and the registry are
// shared pointers, so both can still be questioned after Stop.
struct ClusterEnv {
  Env env;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<Registrations> health = std::make_shared<Registrations>();
  frame::NoOpHead head;

  // Env hands its health manager over when Static() is called, so the registry has to be in place
  // before Make runs.
  ClusterEnv() { env.health = health; }
  // Reads the environment's variables at the time of the call through env.Static(); a test that
  // wants a setting sets it first.
  std::shared_ptr<ptypes::LogProcessor> Make(Duration load_frequency, Duration retention = 0s) {
    model::ClusterDef def;
    def.SourceDef.Tag = "src";
    auto rule = std::make_shared<model::ClusterRule>();
    rule->Name = "patterns";
    rule->LoadFrequency = load_frequency;
    rule->Retention = retention;
    def.Rule = rule;
    auto c = NewClusterer(env.Static(), "wf-src", {.provider = store, .def = def});
    EXPECT_TRUE(c);
    return *c;
  }
  std::vector<std::string> Patterns(const ptypes::LogProcessor& p) const {
    std::vector<std::string> out;
    for (const auto& c : GetAllClusters(p)) out.push_back(c->Pattern);
    return out;
  }
};

TEST(Clusterer, LinesShareAPatternAndAreSampled) {
  ClusterEnv e;
  auto c = e.Make(10s);
  EXPECT_EQ(c->Name(), "wf-src-clusterer");
  ASSERT_TRUE(c->Start(e.head));
  // This Log is destroyed at the end of the statement, so the pattern and samples checked below
  // cannot rely on the line's own memory.
  EXPECT_FALSE(c->Process(*std::make_unique<model::Log>(Raw("user 17 logged in"))).StopProcessing);
  auto second = Raw("user 42 logged in");
  EXPECT_FALSE(c->Process(second).StopProcessing);
  EXPECT_THAT(e.Patterns(*c), ElementsAre("user * logged in"));
  EXPECT_EQ(GetAllClusters(*c)[0]->Count, 2);
  // The fake clock has not moved since the lines were processed, so exact equality holds.
  EXPECT_EQ(GetAllClusters(*c)[0]->LastAccessTime, e.env.clock.Now());
  EXPECT_TRUE(e.env.log->Has("Clusterer detected new cluster."));
  // The drain registers ahead of the clusterer, and the removals after Stop come in that same
  // order.
  EXPECT_THAT(e.health->Events(), ElementsAre("+wf-src-drain", "+wf-src-clusterer"));
  auto h = c->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "clusterer");
  EXPECT_EQ(h.Metrics.Find("last_error")->AsText(), "<nil>");
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 2);
  EXPECT_EQ(Num(h, "wf-src-clusterer.error.count"), 0);
  EXPECT_EQ(Num(e.health->Get("wf-src-drain")->Health(), "cluster_count"), 1);
  ASSERT_TRUE(c->Stop(Background()));
  EXPECT_THAT(e.Patterns(*c), IsEmpty());
  // The source is registered before its first sample and unregistered once, after the last. Both
  // samples carry the generalised pattern, although the first line alone had nothing to be merged
  // with.
  EXPECT_THAT(e.store->Calls(), ElementsAre("register src", "sample user * logged in",
                                            "sample user * logged in", "unregister src"));
  EXPECT_THAT(e.health->Events(), ElementsAre("+wf-src-drain", "+wf-src-clusterer", "-wf-src-drain",
                                              "-wf-src-clusterer"));
  ASSERT_TRUE(c->Start(e.head));  // a restart begins with an empty parser
  auto again = Raw("user 7 logged in");
  c->Process(again);
  // The count is 1, not 3: the two lines from before the restart are forgotten.
  EXPECT_EQ(GetAllClusters(*c)[0]->Count, 1);
  ASSERT_TRUE(c->Stop(Background()));
}

TEST(Clusterer, FailedSamplesCountAsHitAndMissAndTurnHealthNok) {
  ClusterEnv e;
  e.store->fail_samples = true;
  auto c = e.Make(10s);
  ASSERT_TRUE(c->Start(e.head));
  // Six rounds are needed because health turns at more than five errors: round 5 still reads "ok",
  // round 6 reads "nok".
  for (int i = 1; i <= 6; ++i) {
    auto line = Raw("disk full on node");
    EXPECT_FALSE(c->Process(line).StopProcessing);
    auto h = c->Health();
    // A line whose sample fails is counted twice, once as a hit and once as a miss, so after the
    // third line the count is 6.
    EXPECT_EQ(Num(h, "num_logs_processed_count"), 2 * i);
    // The clock stands still, so no error leaves the ten-minute window and the count equals the
    // number of lines.
    EXPECT_EQ(Num(h, "wf-src-clusterer.error.count.ten_minutes"), i);
    EXPECT_EQ(h.Status, i > 5 ? "nok" : "ok") << i;
    EXPECT_EQ(h.Metrics.Find("last_error")->AsText(), "store full");
  }
  ASSERT_TRUE(c->Stop(Background()));
}

TEST(Clusterer, RetiresPatternsUnseenForLongerThanTheRetention) {
  ClusterEnv e;
  e.env.vars.Set("FQ_CLUSTER_RETIRE_INTERVAL", "1h");
  auto c = e.Make(0s);  // retention 0 reads as one hour; no samples
  EXPECT_TRUE(e.env.log->Has("retireInterval is set to 1h0m0s by FQ_CLUSTER_RETIRE_INTERVAL"));
  auto old_line = Raw("alpha beta gamma");
  // Lines are accepted before Start. This gives the two patterns their access times while no
  // retire task is running yet.
  c->Process(old_line);
  // One millisecond is enough to part the two patterns, because the age is compared strictly with
  // the retention.
  e.env.clock.Advance(1ms);
  auto fresh_line = Raw("delta epsilon zeta");
  c->Process(fresh_line);
  // The ID has to be read now, since the cluster is gone from the list once it is retired. The
  // older pattern comes first.
  const uint64_t old_id = GetAllClusters(*c)[0]->ID;
  ASSERT_TRUE(c->Start(e.head));
  // Start arms the timer on the fake clock. Advancing before it is armed would move time past
  // nothing, and the retire pass would not come.
  ASSERT_TRUE(e.env.clock.WaitForArmed(1));
  e.env.clock.Advance(1h);  // the old one is 1h1ms unseen, the fresh one exactly 1h
  // The removal happens on the task's side, so the test waits for the store call before it looks
  // at the patterns.
  ASSERT_TRUE(e.store->WaitCalls(1));
  EXPECT_THAT(e.Patterns(*c), ElementsAre("delta epsilon zeta"));
  ASSERT_TRUE(c->Stop(Background()));
  // The removal is the whole list: with a load frequency of 0 the clusterer neither registers the
  // source, nor sends samples, nor unregisters at Stop.
  EXPECT_THAT(e.store->Calls(), ElementsAre(Sprintf("remove %d", old_id)));
}

// Switch values have to match to the letter: "Distance", "1 " and "11" leave the default in force.
// An interval that does not parse is reported with its error, while "0s" parses but is replaced by
// the default of ten minutes.
TEST(Clusterer, SettingsAreComparedExactly) {
  struct Case {
    const char* name;
    const char* value;
    const char* line;  // logged when the setting took effect
    bool logged;
  };
  const Case cases[] = {
      {"FQ_CLUSTERING_ALGO", "distance", "Cluster algorithm switched to Levenshtein.", true},
      {"FQ_CLUSTERING_ALGO", "Distance", "Cluster algorithm switched to Levenshtein.", false},
      {"FQ_SKIP_FSM", "1", "Regex will be used for preprocessing.", true},
      {"FQ_SKIP_FSM", "1 ", "Regex will be used for preprocessing.", false},
      {"FQ_SKIP_FSM", "11", "Regex will be used for preprocessing.", false},
      {"FQ_CLUSTER_RETIRE_INTERVAL", "soon",
       "FQ_CLUSTER_RETIRE_INTERVAL=soon is invalid due to err:", true},
      {"FQ_CLUSTER_RETIRE_INTERVAL", "0s", "Default interval will be used: 10m0s", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Sprintf("%s=%q", k.name, k.value));
    // A new environment for each case keeps the log lines and variables of one case out of the
    // next.
    ClusterEnv e;
    e.env.vars.Set(k.name, k.value);
    auto c = e.Make(0s);
    EXPECT_EQ(e.env.log->Has(k.line), k.logged);
    auto a = Raw("request 1 served in 5 ms");
    auto b = Raw("request 2 served in 7 ms");
    // The clusterer is not started here; grouping lines works without it.
    EXPECT_FALSE(c->Process(a).StopProcessing);
    EXPECT_FALSE(c->Process(b).StopProcessing);
    EXPECT_EQ(GetAllClusters(*c).size(), 1u);  // either algorithm joins the two
  }
}

}  // namespace
}  // namespace fq::workflow::rules::test
