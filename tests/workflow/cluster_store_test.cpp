// The local cluster store: registration and buckets, samples, ranking and picking, estimates,
// forced snapshots, removal, sentiment, the sample cap and concurrent counting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/workflow/store/cluster_provider.h"
#include "workflow/fixture.h"

namespace fq::workflow::store {
namespace {

using namespace std::chrono_literals;

// Drives the cluster store on a fake clock: a test sets the rule and the source, registers them,
// adds lines of a chosen age and reads the counts back from a snapshot. The age decides which time
// bucket a line lands in, and one snapshot can hold several buckets. A due snapshot depends on the
// clock having moved by the load frequency, while a forced one can be taken at any moment, which
// is why most checks use it. Settings have to be made before Register, since it passes a copy of
// the rule as it stands then.
std::shared_ptr<model::ClusterData> Data(uint64_t id, std::string pattern = "p") {
  auto d = std::make_shared<model::ClusterData>();
  d->ID = id;
  d->Pattern = pattern.empty() ? pattern : pattern + std::to_string(id);
  d->FriendlyName = "f" + std::to_string(id);
  return d;
}

struct Clusters {
  explicit Clusters(std::function<void(RunViewsConfig&)> tweak = nullptr) : e(std::move(tweak)) {
    // Moves the clock on by fifty years of 365 days, so that even the year-old line used further
    // down gets a time after the clock's start.
    e.run.clock.Advance(std::chrono::hours(24 * 365 * 50));
    cp = std::make_shared<DefaultClusterProvider>(*e.views->Store(), "wf");
    EXPECT_TRUE(cp->Start());
    source = wftest::FileSource("/var/log/app.log");
  }
  model::ClusterRule& Rule() { return rule; }
  void Register() { cp->RegisterClusterSource(std::make_shared<const model::ClusterRule>(rule), source); }
  // Call it before Register. An ignore-after of 10 minutes with the default period of 1 minute
  // gives 10 buckets.
  void LateArrival(Duration ignore_after) {
    model::LateArrivalHandlingOptions o;
    o.IgnoreAfter = ignore_after;
    o.ReportWithOriginalTimestamp = true;
    source.LateArrivalHandling = model::LateArrivalHandling{std::nullopt, o};
  }
  // The age counts back from the fake clock's present, so a negative one makes a line from the
  // future.
  model::Log LineAged(Duration age) {
    model::Log l;
    l.RawData = {'l'};
    l.OriginalByteSize = 1;
    l.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      (e.run.clock.Now() - age).time_since_epoch())
                      .count();
    return l;
  }
  Result<void> Add(uint64_t id, Duration age = 0s, int times = 1) {
    // An entry already in the map is kept, so repeated adds share one object and a test can put
    // its own data there first.
    auto d = data.try_emplace(id, Data(id)).first->second;
    Result<void> r = Ok();
    // Stops at the first refusal and returns that error.
    for (int i = 0; i < times && r; ++i) r = cp->AddClusterSample(d, LineAged(age), false, source);
    return r;
  }
  // bucket -> counters in the snapshot's order
  std::vector<std::vector<uint64_t>> Counters(const model::Clusters& c) {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& b : c.Clusters) {
      out.emplace_back();
      for (const auto& cl : b) out.back().push_back(cl->PeriodicCounter);
    }
    return out;
  }
  wftest::Engine e;
  std::shared_ptr<DefaultClusterProvider> cp;
  model::SourceDef source;
  // The defaults matter to the tests: two samples per cluster, a snapshot due after a minute and
  // room for ten at each end of the ranking.
  model::ClusterRule rule = [] {
    model::ClusterRule r;
    r.Name = "c";
    r.TopLimit = 10;
    r.SampleSize = 2;
    r.LoadFrequency = 1min;
    return r;
  }();
  std::map<uint64_t, std::shared_ptr<model::ClusterData>> data;
};

TEST(ClusterStore, ASampleNeedsARegisteredSource) {
  Clusters c;
  auto r = c.Add(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "input must be registered first to store cluster, " + c.source.GroupName());
}

// A bucket spans one minute here: 90 s falls in bucket 1. Plain division would put 120.5 s in
// bucket 2, but the grace keeps it in 1, and 121 s is past it. 11 minutes lies beyond the last of
// the ten buckets.
TEST(ClusterStore, BucketsOfLateLines) {
  struct Case {
    const char* name;
    Duration age;
    int bucket;  // -1: refused
  };
  const Case cases[] = {
      {"current", 10s, 0},          {"90 s", 90s, 1},   {"120.5 s, within the grace", 120500ms, 1},
      {"121 s", 121s, 2},           {"11 min", 11min, -1}, {"from the future", -5s, -1},
  };
  Clusters c;
  c.LateArrival(10min);
  c.Register();
  ASSERT_EQ(c.cp->Buckets(c.source), 10u);
  uint64_t id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh id per case, because clusters of earlier cases stay in the store.
    auto r = c.Add(++id, k.age);
    // Must come before the cast to size_t below, which would turn -1 into a huge index.
    if (k.bucket < 0) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("bucket index out of range"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto snap = c.cp->SnapshotCluster(true);
    ASSERT_EQ(snap.size(), 1u);
    bool found = false;
    for (const auto& cl : snap[0]->Clusters[static_cast<size_t>(k.bucket)])
      found = found || cl->Data->ID == id;
    EXPECT_TRUE(found);
  }
}

// With onboarding the 1 s frequency is not used: 600 s over a 60 s period gives 10 buckets, not
// 600. A zero period must not be divided by.
TEST(ClusterStore, BucketCounts) {
  struct Case {
    const char* name;
    std::optional<Duration> ignore_after;
    bool onboarding;
    Duration load_frequency;
    size_t buckets;
  };
  const Case cases[] = {
      {"no late arrival", std::nullopt, false, 1min, 1},
      {"onboarding takes a 60 s period", 10min, true, 1s, 10},
      {"an ignore-after of 0 keeps one bucket", 0s, false, 1min, 1},
      {"a period of 0 keeps one bucket", 10min, false, 0s, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The setting goes in through the constructor, as the engine is built there.
    Clusters c([&](RunViewsConfig& conf) { conf.onboarding = k.onboarding; });
    c.rule.LoadFrequency = k.load_frequency;
    if (k.ignore_after) c.LateArrival(*k.ignore_after);
    c.Register();
    EXPECT_EQ(c.cp->Buckets(c.source), k.buckets);
    EXPECT_TRUE(c.Add(1, 0s)) << "a current line is kept";
  }
  Clusters plain;
  plain.Register();
  EXPECT_TRUE(plain.Add(1, 365 * 24h)) << "without late arrival any age lands in bucket 0";
}

// The top counts come first in falling order, then the lowest in rising order. With a limit of 2,
// the counts 9, 7, 5, 3, 1 give 9, 7, 1, 3 and leave out 5. Where both ends overlap, a cluster is
// listed once: 5, 9, 1 gives 9, 5, 1.
TEST(ClusterStore, PicksTheMostAndTheLeastCounted) {
  struct Case {
    std::vector<int> counts;
    int64_t top;
    std::vector<uint64_t> picked;
  };
  const Case cases[] = {
      {{9, 7, 5, 3, 1}, 2, {9, 7, 1, 3}},
      {{5, 9, 1}, 2, {9, 5, 1}},
      {{1, 2}, 5, {2, 1}},
  };
  for (const auto& k : cases) {
    Clusters c;
    c.rule.TopLimit = k.top;
    c.Register();
    for (size_t i = 0; i < k.counts.size(); ++i) ASSERT_TRUE(c.Add(i + 1, 0s, k.counts[i]));
    auto snap = c.cp->SnapshotCluster(true);
    EXPECT_EQ(c.Counters(*snap[0])[0], k.picked);
  }
}

// Reports whatever totals the test sets, so the pass rate is known exactly.
class Recorder final : public metrics::ratelimit::DropRateRecorder {
 public:
  void Add(bool) override {}
  double GetDropCount() const override { return drop; }
  double GetPassCount() const override { return pass; }
  void Start() override {}
  void Stop() override {}
  double drop = 0, pass = 0;
};

TEST(ClusterStore, DueSnapshotsEstimateWhatTheLimiterDropped) {
  Clusters c;
  c.Register();
  auto recorder = std::make_shared<Recorder>();
  c.cp->RegisterDropRateRecorder(recorder, c.source);
  ASSERT_TRUE(c.Add(1, 0s, 10));
  EXPECT_TRUE(c.cp->SnapshotCluster(false).empty()) << "not due yet";
  c.e.run.clock.Advance(1min);
  // Ten dropped and ten passed make a pass rate of 10 / 20 = 0.5, so the 10 counted lines stand
  // for 10 / 0.5 = 20.
  recorder->drop = 10;
  recorder->pass = 10;
  auto due = c.cp->SnapshotCluster(false);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(c.Counters(*due[0])[0], (std::vector<uint64_t>{20})) << "a pass rate of 0.5";
  c.e.run.clock.Advance(1min);
  // The totals have not moved since the last snapshot, so nothing is scaled. Using 0.5 again would
  // give 40.
  auto next = c.cp->SnapshotCluster(false);
  EXPECT_EQ(c.Counters(*next[0])[0], (std::vector<uint64_t>{20})) << "no lines since: rate 1";
}

TEST(ClusterStore, AForcedSnapshotChangesNothing) {
  Clusters c;
  c.LateArrival(10min);
  c.Register();
  ASSERT_TRUE(c.Add(1, 0s, 3));
  ASSERT_TRUE(c.Add(2, 90s, 2));
  c.e.run.clock.Advance(30s);
  auto forced = c.cp->SnapshotCluster(true);
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_TRUE(c.cp->SnapshotCluster(false).empty()) << "the forced one moved no time";
  // One minute since registration. Had the forced snapshot restarted the period, only 30 s would
  // have passed and nothing would be due.
  c.e.run.clock.Advance(30s);
  auto due = c.cp->SnapshotCluster(false);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]->Clusters[1].size(), 1u);
  auto after = c.cp->SnapshotCluster(true);
  EXPECT_TRUE(after[0]->Clusters[1].empty()) << "an older bucket is handed over whole";
  EXPECT_EQ(after[0]->Clusters[0].size(), 1u) << "the current bucket keeps counting";
}

// Cluster 7 sits in two buckets and 8 shares the first, so the test sees both that 7 is gone from
// each and that 8 stays.
TEST(ClusterStore, RemovalTakesTheClusterFromEveryBucket) {
  Clusters c;
  c.LateArrival(10min);
  c.Register();
  ASSERT_TRUE(c.Add(7, 0s));
  ASSERT_TRUE(c.Add(7, 90s));
  ASSERT_TRUE(c.Add(8, 0s));
  ASSERT_TRUE(c.cp->RemoveCluster(7, c.source));
  auto snap = c.cp->SnapshotCluster(true);
  EXPECT_EQ(snap[0]->Clusters[0].size(), 1u);
  EXPECT_TRUE(snap[0]->Clusters[1].empty());
  auto again = c.cp->RemoveCluster(7, c.source);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cluster id: 7 not found in source: " + c.source.GroupName());
  // From here the error is about the source and no longer about the cluster, although 8 was never
  // removed.
  c.cp->UnregisterClusters(c.source);
  EXPECT_THAT(c.cp->RemoveCluster(8, c.source).error().message(),
              ::testing::HasSubstr("is not registered so not removing cluster 8"));
}

TEST(ClusterStore, SamplesAndHealth) {
  Clusters c;
  // No lines are kept, so the sample count is 0 while the cluster itself is still counted.
  c.rule.SampleSize = 0;
  c.Register();
  // Put in before Add, which then uses it. The fixed texts keep the byte figure below steady.
  c.data[1] = Data(1, "");
  c.data[1]->Pattern = "abc";
  c.data[1]->FriendlyName = "ab";
  c.data[1]->Tokens = {"a", "bc"};
  ASSERT_TRUE(c.Add(1, 0s, 3));
  auto h = c.cp->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("component")->String(), "provider");
  EXPECT_EQ(h.Metrics.Find("wf/cluster_count")->String(), "1");
  EXPECT_EQ(h.Metrics.Find("wf/cluster_byte")->String(), "64");
  EXPECT_EQ(h.Metrics.Find("wf/cluster_sample_count")->String(), "0");

  Clusters s;
  s.Register();
  // Five lines against the default sample size of 2.
  ASSERT_TRUE(s.Add(1, 0s, 5));
  EXPECT_EQ(s.cp->Health().Metrics.Find("wf/cluster_sample_count")->String(), "2")
      << "the sample size bounds the lines kept";
}

TEST(ClusterStore, Sentiment) {
  wftest::Engine e;
  SentimentScorer scorer(e.run.log, model::SentimentWords{});
  EXPECT_EQ(scorer.Score("connection error after a timeout"), -2);
  // The added word brings the score from -2 back to 0.
  EXPECT_EQ(scorer.Score("connection error after a timeout in debug"), 0);
  EXPECT_EQ(scorer.Score(""), 0);
  // Only words switched on are merged, in the map's sorted order, so b and a come out as a|b.
  EXPECT_EQ(MergeSentimentWords({{"b", true}, {"a", true}, {"off", false}}), "(?i)(a|b)");
  // With no word left there is no pattern at all, rather than an empty one that would match
  // everything.
  EXPECT_FALSE(MergeSentimentWords({{"off", false}}));
  // An open bracket makes a pattern that does not compile. The scorer must log it and score 0, not
  // fail.
  SentimentScorer broken(e.run.log, model::SentimentWords{std::map<std::string, bool>{{"(", true}},
                                                          std::map<std::string, bool>{}});
  EXPECT_EQ(broken.Score("anything ("), 0);
  EXPECT_TRUE(e.run.log.Has("Unable to create negative sentiment regex"));
}

// MB counts in thousands and kib in 1024s: 512 * 1024 = 524288. Text that does not parse as a
// whole, or is negative, falls back to 1 << 20, but a plain 0 is taken as 0.
TEST(ClusterStore, SampleByteCap) {
  struct Case {
    const char* text;
    int64_t cap;
  };
  const Case cases[] = {{"", 1 << 20},       {"2MB", 2000000}, {"512kib", 524288},
                        {"1.5 k", 1500},      {"0", 0},         {"abc", 1 << 20},
                        {"5mb2", 1 << 20},    {"5kbb", 1 << 20}, {"-1", 1 << 20}};
  for (const auto& k : cases) EXPECT_EQ(ClusterSampleByteCap(k.text), k.cap) << k.text;
}

// The reporter resets the shared counters while samples keep coming in: no count is lost.
TEST(ClusterStore, CountersResetWhileSamplesArriveLoseNothing) {
  Clusters c;
  c.Register();
  // 4 * 5000 = 20000 samples in all.
  constexpr int kThreads = 4, kPerThread = 5000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reset{0};
  std::thread reporter([&] {
    while (!done.load()) {
      // Forced, as the clock stands still. The exchange reads and clears in one step; a separate
      // read and write could wipe out a count added in between.
      for (const auto& snap : c.cp->SnapshotCluster(true))
        for (const auto& cl : snap->Clusters[0])
          reset += std::atomic_ref<uint64_t>(cl->PeriodicCounter).exchange(0);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      // Two threads share each id but bring their own data object. Two clusters stay below the top
      // limit of 10, so neither is left out of a snapshot.
      auto d = Data(static_cast<uint64_t>(t % 2 + 1));
      // Calls the store directly, since the fixture's Add changes a map that has no lock.
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(c.cp->AddClusterSample(d, c.LineAged(0s), true, c.source));
    });
  }
  // The adders end first, then the reporter. After both joins no thread touches the counters, so
  // the plain reads below are sound.
  for (auto& t : adders) t.join();
  done = true;
  reporter.join();
  // Counts that arrived after the reporter's last pass.
  uint64_t left = 0;
  for (const auto& snap : c.cp->SnapshotCluster(true))
    for (const auto& cl : snap->Clusters[0]) left += cl->PeriodicCounter;
  EXPECT_EQ(reset.load() + left, uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace fq::workflow::store
