// The aggregator's pattern store: proportional allowances per processor host, merged patterns,
// rule updates by configuration time, snapshots (regular and forced) and logical sources.
#include "fq/workflow/aggregator/cluster_store.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/capture_logger.h"
#include "workflow/fixture.h"

namespace fq::workflow::aggregator {
namespace {

// The name has five parts split by '|', the shape ToLogicalSource accepts, and its fifth part
// joins two names with "##". A group name with fewer parts produces no snapshot, as the
// LogicalSources test shows.
constexpr const char* kLogical = "t|agg|File|x|logical##one";

// Builds one pattern as a host would report it. Samples are numbered behind the prefix, so
// Pattern("same", 10, 2, -1, "a") carries "a0" and "a1". After a merge a test can then tell which
// host a sample came from and whether its order was kept.
std::shared_ptr<model::AggregatorCluster> Pattern(const std::string& p, uint64_t counter,
                                                  int samples = 0, double sentiment = 0,
                                                  const std::string& sample_prefix = "") {
  auto c = std::make_shared<model::AggregatorCluster>();
  c->Pattern = p;
  c->FriendlyName = "f-" + p;
  c->PeriodicCounter = counter;
  c->SentimentScore = sentiment;
  for (int i = 0; i < samples; ++i) {
    auto l = std::make_shared<model::Log>();
    const std::string text = sample_prefix + std::to_string(i);
    l->RawData.assign(text.begin(), text.end());
    c->Samples.push_back(l);
  }
  return c;
}

// Holds the provider under test, the rule that payloads carry and the scripted sample draws. The
// provider's callback captures this, so a Store has to stay where it was built. The provider is
// declared last and therefore released first, before the engine and the queue it reads from.
struct Store {
  Store() {
    wftest::FileSource("/var/log/app.log");
    store = std::make_shared<AggregatorClusterProvider>(*e.views->Store(), "wf", nullptr, "agg",
                                                        [this]() -> std::optional<bool> {
                                                          // An empty queue gives no pick at all, which the
                                                          // optional keeps distinct from a pick of false.
                                                          if (picks.empty()) return std::nullopt;
                                                          bool b = picks.front();
                                                          picks.pop_front();
                                                          return b;
                                                        });
    rule.TopLimit = 4;
    rule.SampleSize = 3;
  }
  // Builds a one-bucket request. The total is passed separately from the pattern counters because
  // a host's share of the report follows from it. The rule is copied at the time of the call, so
  // changing it afterwards affects later payloads and leaves earlier ones alone.
  model::AggregatorClusterPayload Payload(
      const std::string& host, uint64_t total,
      std::vector<std::shared_ptr<model::AggregatorCluster>> patterns, int64_t config_tm = 1,
      std::string logical = kLogical) {
    model::AggregatorClusterPayload p;
    p.RequestID = "r-" + host;
    p.Host = host;
    p.Workflow = "wf";
    p.Source = std::make_shared<const model::SourceDef>(wftest::FileSource("/var/log/app.log"));
    auto b = std::make_shared<model::BucketAggregatorCluster>();
    b->Clusters = std::move(patterns);
    b->TotalPeriodicCounter = total;
    p.BucketClusters.push_back(b);
    p.LogicalGroupName = std::move(logical);
    p.ClusterRule = std::make_shared<const model::ClusterRule>(rule);
    p.ConfigTimestamp = config_tm;
    return p;
  }
  // Returns the pattern texts of one bucket in report order. A bucket index the snapshot does not
  // have throws through at() instead of reading past the end.
  std::vector<std::string> Picked(const model::Clusters& c, size_t bucket = 0) {
    std::vector<std::string> out;
    for (const auto& p : c.AggregatorClusters.at(bucket)->Clusters) out.push_back(p->Pattern);
    return out;
  }

  wftest::Engine e;
  model::ClusterRule rule;
  std::deque<bool> picks;
  std::shared_ptr<AggregatorClusterProvider> store;
};

// Distinct("a", 6, 100) yields a0 to a5 with counters 100 down to 95. The counter must be at least
// n - 1, since it is unsigned and would wrap below zero.
std::vector<std::shared_ptr<model::AggregatorCluster>> Distinct(const std::string& prefix, int n,
                                                                uint64_t counter) {
  std::vector<std::shared_ptr<model::AggregatorCluster>> out;
  for (int i = 0; i < n; ++i) out.push_back(Pattern(prefix + std::to_string(i), counter - i));
  return out;
}

// With TopLimit 4, totals of 300 and 100 give 4*300/400 = 3 and 4*100/400 = 1. Totals of 250 and
// 150 give 2.5 and 1.5, which become 3 and 2, so the report can exceed the limit by one. Two zero
// totals pick nothing, yet the group and its bucket still appear in the snapshot.
TEST(AggregatorClusterStore, HostsShareTheReportInProportionToTheirLines) {
  struct Case {
    uint64_t a, b;
    size_t want_a, want_b;
  } cases[] = {{300, 100, 3, 1}, {250, 150, 3, 2}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    Store s;
    s.store->AddAggClusters(s.Payload("A", c.a, Distinct("a", 6, 100)));
    s.store->AddAggClusters(s.Payload("B", c.b, Distinct("b", 6, 50)));
    auto snap = s.store->SnapshotCluster(false);
    ASSERT_EQ(snap.size(), 1u);
    size_t from_a = 0, from_b = 0;
    // Both hosts send six patterns, more than either share, so the tally by first letter measures
    // the allowance and not a shortage of patterns.
    for (const auto& p : s.Picked(*snap[0])) (p[0] == 'a' ? from_a : from_b)++;
    EXPECT_EQ(from_a, c.want_a) << c.a << "/" << c.b;
    EXPECT_EQ(from_b, c.want_b) << c.a << "/" << c.b;
    EXPECT_EQ(snap[0]->LogicalSourceGroup, kLogical);
    // The hosts' totals are used for the shares and are not carried into the reported bucket.
    EXPECT_EQ(snap[0]->AggregatorClusters[0]->TotalPeriodicCounter, 0u);
  }
}

// Both hosts report the same text, so one entry must come out, with counter 10 + 5 = 15. The
// sentiment is -3, which is the lower of the two values and neither their sum (-4) nor their mean
// (-2).
TEST(AggregatorClusterStore, APatternOfTwoHostsIsMergedOnce) {
  Store s;
  // The merged pattern's samples draw: list 1, list 0, list 1 (then the slot is full).
  s.picks = {true, false, true};
  s.store->AddAggClusters(s.Payload("A", 300, {Pattern("same", 10, 2, -1, "a")}));
  s.store->AddAggClusters(s.Payload("B", 100, {Pattern("same", 5, 2, -3, "b")}));
  auto snap = s.store->SnapshotCluster(false);
  ASSERT_EQ(snap.size(), 1u);
  const auto& list = snap[0]->AggregatorClusters[0]->Clusters;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->PeriodicCounter, 15u);
  EXPECT_EQ(list[0]->SentimentScore, -3);
  // Four samples are offered, two from each host, and SampleSize caps the merged list at three.
  ASSERT_EQ(list[0]->Samples.size(), 3u);
  std::vector<std::string> samples;
  for (const auto& l : list[0]->Samples) samples.emplace_back(l->RawData.begin(), l->RawData.end());
  // Whichever host a sample came from, each host's samples keep their order.
  EXPECT_TRUE((samples == std::vector<std::string>{"a0", "b0", "a1"}) ||
              (samples == std::vector<std::string>{"b0", "a0", "b1"}))
      << samples[0] << samples[1] << samples[2];
}

TEST(AggregatorClusterStore, MergedPatternsStillUseTheHostsAllowance) {
  Store s;
  // Equal totals split the limit of 2 into one pattern for each host.
  s.rule.TopLimit = 2;
  // A: allowance 1 ("x"); B: allowance 1, its first pattern "x" merges and its new "y" is not
  // looked at.
  s.store->AddAggClusters(s.Payload("A", 100, {Pattern("x", 9), Pattern("z", 8)}));
  s.store->AddAggClusters(s.Payload("B", 100, {Pattern("x", 7), Pattern("y", 6)}));
  auto snap = s.store->SnapshotCluster(false);
  ASSERT_EQ(snap.size(), 1u);
  // "z" is missing because "x" used up A's allowance, and "y" because B's was spent on the merge.
  // B's count still reaches the report: 9 + 7 = 16.
  EXPECT_EQ(s.Picked(*snap[0]), (std::vector<std::string>{"x"}));
  EXPECT_EQ(snap[0]->AggregatorClusters[0]->Clusters[0]->PeriodicCounter, 16u);
}

// Configuration times arrive as 5, 4 and 6 with limits 4, 1 and 2. The host does not matter: the
// last request comes from B and still sets the rule for the whole group.
TEST(AggregatorClusterStore, OnlyANewerConfigurationChangesTheRule) {
  Store s;
  s.store->AddAggClusters(s.Payload("A", 10, {Pattern("p", 1)}, 5));
  s.rule.TopLimit = 1;
  s.store->AddAggClusters(s.Payload("A", 10, {Pattern("q", 1)}, 4));
  s.rule.TopLimit = 2;
  s.store->AddAggClusters(s.Payload("B", 10, {Pattern("r", 1)}, 6));
  auto snap = s.store->SnapshotCluster(false);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]->Config->TopLimit, 2);
}

TEST(AggregatorClusterStore, ForcedSnapshotsServeTheLastRegularOne) {
  Store s;
  // With no regular snapshot taken yet, a forced one has nothing to serve.
  EXPECT_TRUE(s.store->SnapshotCluster(true).empty());
  s.store->AddAggClusters(s.Payload("A", 10, {Pattern("p", 1)}));
  auto regular = s.store->SnapshotCluster(false);
  ASSERT_EQ(regular.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    auto forced = s.store->SnapshotCluster(true);
    ASSERT_EQ(forced.size(), 1u);
    // Comparing the pointers shows that the same object is handed out again, and that serving it
    // does not use it up.
    EXPECT_EQ(forced[0], regular[0]);
  }
  // Every regular snapshot starts the next period from nothing.
  EXPECT_TRUE(s.store->SnapshotCluster(false).empty());
  // The empty regular snapshot replaced the earlier result, so forced snapshots are now empty as
  // well.
  EXPECT_TRUE(s.store->SnapshotCluster(true).empty());
}

TEST(AggregatorClusterStore, LogicalSources) {
  test::CaptureLogger log;
  model::SourceDef src = wftest::FileSource("/a");
  auto ok = ToLogicalSource("t|agg|File|x|x##y", src, "agg", "aggregator");
  ASSERT_TRUE(ok.has_value());
  // The readable form replaces "##" with a comma, while the escaped form keeps the fifth part as
  // it was received.
  EXPECT_EQ(ok->LogicalSource, "x,y");
  EXPECT_EQ(ok->EscapedLogicalSource, "x##y");
  EXPECT_EQ(ok->Host, "agg");
  EXPECT_EQ(ok->AgentMode, "aggregator");
  auto bad = ToLogicalSource("t|agg|File|x", src, "agg", "aggregator");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid logical group name: \"t|agg|File|x\". It doesn't have 5 parts");

  Store s;
  // Adding under a four-part name reports nothing to the caller; the group is simply absent from
  // the snapshot.
  s.store->AddAggClusters(s.Payload("A", 10, {Pattern("p", 1)}, 1, "t|agg|File|x"));
  EXPECT_TRUE(s.store->SnapshotCluster(false).empty());
}

// Host A creates the entry with one bucket and host B then sends two. The entry has to widen to
// two buckets, and the second must hold B's pattern alone, since A contributed nothing at that
// index.
TEST(AggregatorClusterStore, MoreBucketsThanTheEntryGrowIt) {
  Store s;
  s.store->AddAggClusters(s.Payload("A", 10, {Pattern("p", 1)}));
  auto wide = s.Payload("B", 10, {Pattern("q", 1)});
  auto second = std::make_shared<model::BucketAggregatorCluster>();
  second->Clusters = {Pattern("r", 3)};
  second->TotalPeriodicCounter = 3;
  wide.BucketClusters.push_back(second);
  s.store->AddAggClusters(wide);
  auto snap = s.store->SnapshotCluster(false);
  ASSERT_EQ(snap.size(), 1u);
  ASSERT_EQ(snap[0]->AggregatorClusters.size(), 2u);
  EXPECT_EQ(s.Picked(*snap[0], 1), (std::vector<std::string>{"r"}));
}

// Goes through ProcessEvent instead of calling AddAggClusters. With TopLimit 1 the ordinary list
// is cut to one pattern, while the streaming list keeps both "a" and "b".
TEST(AggregatorClusterStore, EventsAndStreamingLists) {
  Store s;
  s.rule.EnableSendAllPatternsToDestinations = true;
  s.rule.TopLimit = 1;
  s.store->ProcessEvent({.Type = std::string(model::kAddClusterEvent),
                         .Scope = "",
                         .Payload = s.Payload("A", 100, {Pattern("a", 5), Pattern("b", 4)})});
  s.store->ProcessEvent({.Type = std::string(model::kAddClusterEvent),
                         .Scope = "",
                         .Payload = s.Payload("A", 100, {Pattern("a", 5)})});
  // An unknown event type and a known type with the wrong payload must both be ignored without
  // disturbing what was collected before them.
  s.store->ProcessEvent({.Type = "other", .Scope = "", .Payload = 1});
  s.store->ProcessEvent({.Type = std::string(model::kAddClusterEvent), .Scope = "", .Payload = 1});
  auto snap = s.store->SnapshotCluster(false);
  ASSERT_EQ(snap.size(), 1u);
  const auto& bucket = *snap[0]->AggregatorClusters[0];
  EXPECT_EQ(s.Picked(*snap[0]).size(), 1u);
  // Every distinct pattern, counted over all requests.
  ASSERT_EQ(bucket.StreamingDestinationClusters.size(), 2u);
  // Pattern "a" came in two requests of the same host, 5 + 5 = 10.
  EXPECT_EQ(bucket.StreamingDestinationClusters[0]->PeriodicCounter, 10u);
  auto h = s.store->Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "provider");
  EXPECT_EQ(s.store->Name(), "AggregatorClusterProvider-wf");
}

}  // namespace
}  // namespace fq::workflow::aggregator
