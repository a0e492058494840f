/*
 * Drives a `ClusterReporter` by hand: a test fills the provider's sources, calls `Report()`, and
 * inspects what reached two recording pushers or the fake aggregator. In the standalone tests a
 * source's `Clusters` go to the `fq` pusher and its `StreamingDestinationClusters` to `out`; in
 * processor mode both pushers stay empty and requests go to the aggregator instead. Reports change
 * their input, since they drain sample buffers and zero periodic counters, so the state of a
 * cluster after a report is part of what is checked. Time comes from a fake clock that moves when
 * a test advances it, which keeps timestamps exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aggregator.pb.h"
#include "fq/workflow/reporters/reporters.h"
#include "workflow/forwarders/fixture.h"
#include "workflow/rules/fake_aggregator.h"

namespace fq::workflow::reporters::test {
namespace {

using forwarders::test::RecordingPusher;
using namespace std::chrono_literals;

// A sample buffer that counts its reads.
class Samples final : public model::LogBuffer {
 public:
  // Each line gets the timestamp 9, so a test can tell a sample's own time from the report's time.
  explicit Samples(std::vector<std::string> lines) {
    for (auto& l : lines) logs_.push_back(std::make_shared<model::Log>(forwarders::test::Line(l, 9)));
  }
  std::vector<std::shared_ptr<model::Log>> Read() override { return logs_; }
  // The draining read is the one counted; `Read()` leaves both the buffer and `reads` alone, so a
  // test may peek without disturbing the count.
  std::vector<std::shared_ptr<model::Log>> ReadAndReset() override {
    ++reads;
    auto out = std::move(logs_);
    // A moved-from vector is valid but its content is unspecified, so the clear is what guarantees
    // an empty buffer for the next read.
    logs_.clear();
    return out;
  }
  void Reset() override { logs_.clear(); }
  model::BufferStat Stats() override { return {static_cast<uint32_t>(logs_.size()), 0}; }
  void Write(std::shared_ptr<model::Log> l) override { logs_.push_back(std::move(l)); }
  int reads = 0;

 private:
  std::vector<std::shared_ptr<model::Log>> logs_;
};

// Builds a cluster whose lifetime `Count` (40) differs from its `PeriodicCounter`, so a test that
// expects a `pattern_count` of 3 also proves which of the two is reported. The ID is the same for
// each cluster made here, so tests tell them apart by pattern or by the derived name, such as
// "p_idle" for "idle".
std::shared_ptr<model::Cluster> ClusterOf(std::string pattern, uint64_t counter,
                                          std::vector<std::string> samples = {}) {
  auto c = std::make_shared<model::Cluster>();
  c->Data = std::make_shared<model::ClusterData>();
  c->Data->Pattern = pattern;
  c->Data->FriendlyName = "p_" + pattern;
  c->Data->ID = 7;
  c->Data->Count = 40;
  c->Samples = std::make_shared<Samples>(std::move(samples));
  c->PeriodicCounter = counter;
  c->SentimentScore = 0.5;
  return c;
}

class Provider final : public ptypes::output::ClusterProvider {
 public:
  // With `unregistering`, the snapshot is the clusters' last owner, as the store's is when a
  // source goes away during a report.
  std::vector<std::shared_ptr<model::Clusters>> Clusters() override {
    // The exchange leaves `sources` empty, so the caller's vector holds the references the
    // provider had, and a second call returns nothing.
    return unregistering ? std::exchange(sources, {}) : sources;
  }
  std::vector<std::shared_ptr<model::Clusters>> ExpvarClusters() override { return sources; }
  std::vector<std::shared_ptr<model::Clusters>> sources;
  bool unregistering = false;
};

// Makes a source without clusters. Its rule asks for 3 samples while `Env` passes 2 to the
// reporter by default, so the two limits can't be mistaken for each other in an expectation.
std::shared_ptr<model::Clusters> Source(std::string tag = "app") {
  auto s = std::make_shared<model::Clusters>();
  s->SourceDef.Tag = std::move(tag);
  s->SourceDef.Host = "host";
  s->SourceDef.Type = "File";
  s->SourceDef.Path = "/var/log/app.log";
  auto rule = std::make_shared<model::ClusterRule>();
  rule->TopLimit = 10;
  rule->SampleSize = 3;
  rule->LoadFrequency = 1min;
  s->Config = rule;
  return s;
}

// Wires a reporter to fakes the test can reach. The configuration holds a raw pointer to `clock`,
// so the clock must outlive the reporter: it is declared first, hence destroyed last, and `r` is
// declared last, hence destroyed first.
struct Env {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<Provider> provider = std::make_shared<Provider>();
  std::shared_ptr<RecordingPusher> out = std::make_shared<RecordingPusher>();
  std::shared_ptr<RecordingPusher> fq = std::make_shared<RecordingPusher>("fq");
  std::shared_ptr<rules::test::FakeAggregator> aggregator =
      std::make_shared<rules::test::FakeAggregator>();
  StaticRuntimeConfig conf;
  std::shared_ptr<ClusterReporter> r;

  explicit Env(std::function<void(StaticRuntimeConfig&)> tweak = nullptr, int64_t samples = 2,
               bool pattern_info = false) {
    conf.logger = log;
    conf.clock = &clock;
    conf.tag = "tag";
    conf.host = "host";
    conf.fq_pusher = fq;
    conf.aggregator = aggregator;
    conf.agent_mode = "standalone";
    // Runs after the defaults, so a tweak can replace them, the agent mode for instance, and
    // before the runtime is built from `conf`, so the reporter sees the result.
    if (tweak) tweak(conf);
    r = NewClusterReporter(NewStaticRuntime(conf), "wf", provider, out, samples, pattern_info);
  }
  // Stops the reporter while the fakes it uses still exist. This also runs in tests that never
  // called `Start`.
  ~Env() { (void)r->Stop(Background()); }
};

std::string Tag(const model::ObservationGroup& g, size_t i, const std::string& key) {
  const auto& t = g.Observations.at(i)->Tags;
  auto it = t.find(key);
  return it == t.end() ? "<none>" : it->second;
}

TEST(ClusterReporter, StandaloneCycleBuildsPatternAndSampleGroups) {
  Env t;
  EXPECT_EQ(t.r->Name(), "ClusterReporter-wf");
  EXPECT_EQ(t.r->Interval(), 10s);
  auto src = Source();
  auto busy = ClusterOf("GET <*>", 3, {"GET /a", "GET /b"});
  auto quiet = ClusterOf("idle", 0, {"idle 1"});
  auto empty = ClusterOf("no samples", 2);
  // The outer braces are the list of buckets, the inner ones a single bucket. Both lists hold the
  // same cluster objects, so draining samples or zeroing a counter for one list would be visible
  // to the other.
  src->Clusters = {{busy, quiet, empty}};
  src->StreamingDestinationClusters = {{busy, quiet, empty}};
  t.provider->sources = {src};
  t.r->Report();
  auto dest = t.out->Attempted();
  ASSERT_EQ(dest.size(), 1u);
  const auto& groups = dest[0].Groups;
  // Each reported cluster yields a pattern group followed by its sample group: "GET <*>" fills 0
  // and 1, "no samples" fills 2 and 3. The quiet one is skipped because its counter is 0, although
  // it has a sample.
  ASSERT_EQ(groups.size(), 4u);  // the quiet cluster yields none
  EXPECT_EQ(groups[0]->Attributes->LogType, "cluster_pattern");
  EXPECT_EQ(groups[0]->Attributes->Name, "p_GET <*>.count");
  EXPECT_EQ(groups[0]->Attributes->Source, src->SourceDef.ClusterFullSourceName());
  EXPECT_EQ(groups[0]->Attributes->LogPattern, "GET <*>");
  EXPECT_EQ(groups[0]->Observations.at(0)->StringValue, "GET <*>");
  EXPECT_EQ(Tag(*groups[0], 0, "pattern_count"), "3");
  EXPECT_EQ(Tag(*groups[0], 0, "sentiment_score"), "0.50");
  EXPECT_EQ(groups[1]->Attributes->LogType, "cluster_sample");
  EXPECT_EQ(groups[1]->Attributes->Name, "p_GET <*>.sample");
  ASSERT_EQ(groups[1]->Observations.size(), 2u);
  EXPECT_EQ(groups[1]->Observations[0]->StringValue, "GET /a");
  EXPECT_EQ(groups[1]->Observations[0]->Timestamp, 9);
  // `Env` leaves `pattern_info` off by default, so samples don't carry their pattern.
  EXPECT_EQ(Tag(*groups[1], 0, "pattern"), "<none>");
  EXPECT_TRUE(groups[3]->Observations.empty());  // no samples: an empty sample group
  // The backend list read the samples once; both lists show the same lines.
  auto backend = t.fq->Attempted();
  ASSERT_EQ(backend.size(), 1u);
  ASSERT_EQ(backend[0].Groups.size(), 4u);
  EXPECT_EQ(backend[0].Groups[1]->Observations.size(), 2u);
  // A second draining read would have found the buffer empty and left one of the lists without
  // samples.
  EXPECT_EQ(static_cast<Samples&>(*busy->Samples).reads, 1);
  EXPECT_EQ(busy->PeriodicCounter, 0u);
  auto h = t.r->Health();
  EXPECT_EQ(h.Metrics.Find("wf/cluster_count")->AsFloat64(), 3.0);  // the quiet one counts
  // The fake clock's start, in milliseconds: 2024-01-01T00:00:00Z.
  EXPECT_EQ(h.Metrics.Find("last_reported")->AsInt64(), 1'704'067'200'000);
  // Nothing to report: nothing is pushed.
  t.r->Report();
  // The clusters are still in the source, but the first report zeroed their counters, so they are
  // now skipped as the quiet one was.
  EXPECT_EQ(t.out->Attempted().size(), 1u);
}

// Runs one reporter twice with one of the lists empty each time. After the second report each
// pusher has one batch, so an empty list causes no push, not even of an empty batch.
TEST(ClusterReporter, EitherListGoesOutAlone) {
  Env t;
  auto src = Source();
  src->Clusters = {{ClusterOf("backend only", 1)}};
  src->StreamingDestinationClusters = {{}};
  t.provider->sources = {src};
  t.r->Report();
  EXPECT_TRUE(t.out->Attempted().empty());
  EXPECT_EQ(t.fq->Attempted().size(), 1u);
  src->Clusters = {{}};
  src->StreamingDestinationClusters = {{ClusterOf("destination only", 1)}};
  t.r->Report();
  EXPECT_EQ(t.out->Attempted().size(), 1u);
  EXPECT_EQ(t.fq->Attempted().size(), 1u);
}

// A report resets the counters it sent while it still holds their clusters: the store may let
// go of them meanwhile, and a reset after the snapshot went would write into freed clusters.
TEST(ClusterReporter, CountersAreResetBeforeTheSnapshotIsLetGo) {
  Env t;
  std::vector<uint64_t> at_release;
  const auto made = ClusterOf("GET <*>", 3, {"GET /a"});
  // A copy under a custom deleter, which records the counter at the moment the last reference
  // goes. The value there shows the order of events: 0 if the reset came first, 3 if the release
  // did.
  std::shared_ptr<model::Cluster> last(new model::Cluster(*made), [&](model::Cluster* c) {
    at_release.push_back(c->PeriodicCounter);
    delete c;
  });
  auto src = Source();
  src->Clusters = {{last}};
  src->StreamingDestinationClusters = {{last}};
  // This reset and the move of `src` below drop the test's own references. Were either kept, the
  // cluster would outlive the report and the deleter would not run in time for the check.
  last.reset();
  t.provider->sources = {std::move(src)};
  t.provider->unregistering = true;
  t.r->Report();
  EXPECT_EQ(t.out->Attempted().size(), 1u);
  // One element also proves that the cluster was released exactly once by the time the report
  // returned.
  EXPECT_THAT(at_release, ::testing::ElementsAre(0u));
}

TEST(ClusterReporter, PatternInfoAndLogLevelTagTheSamples) {
  Env t(nullptr, 2, true);
  auto src = Source();
  auto c = ClusterOf("warn <*>", 2, {"warn a"});
  auto& first = static_cast<Samples&>(*c->Samples);
  // `Read()` hands out shared pointers without draining, so the changes below reach the very log
  // the reporter will read later.
  auto line = first.Read().front();
  // Names the field that holds the level. The reporter takes "WARN" from it and tags both the
  // pattern and the sample with it.
  line->LogLevelKey = "level";
  line->Fields = model::StringMap{{"level", "WARN"}};
  src->StreamingDestinationClusters = {{c}};
  t.provider->sources = {src};
  t.r->Report();
  const auto batches = t.out->Attempted();
  const auto& g = batches.at(0).Groups;
  EXPECT_EQ(Tag(*g[0], 0, "level"), "WARN");
  EXPECT_EQ(Tag(*g[1], 0, "level"), "WARN");
  // These two tags appear on a sample because `pattern_info` is on here; the pattern group carries
  // the count either way.
  EXPECT_EQ(Tag(*g[1], 0, "pattern"), "warn <*>");
  EXPECT_EQ(Tag(*g[1], 0, "pattern_count"), "2");
}

TEST(ClusterReporter, LateArrivalStampsPatternsByBucket) {
  Env t;
  auto src = Source();
  model::LateArrivalHandling late;
  late.Patterns = model::LateArrivalHandlingOptions{std::nullopt, true};
  src->SourceDef.LateArrivalHandling = late;
  // The middle bucket is empty and yields no groups, but it keeps its place: "b2" is still at
  // index 2, while its pattern group comes right after the two of "b0".
  src->StreamingDestinationClusters = {{ClusterOf("b0", 1)}, {}, {ClusterOf("b2", 1)}};
  t.provider->sources = {src};
  t.r->Report();
  const auto batches = t.out->Attempted();
  const auto& g = batches.at(0).Groups;
  const int64_t now = 1'704'067'200'000'000'000;
  EXPECT_EQ(g[0]->Observations[0]->Timestamp, now);
  // Bucket 0 is stamped with the current time. Bucket 2 lies two one-minute load periods and one
  // second back: 2 * 60 + 1 = 121 seconds.
  EXPECT_EQ(g[2]->Observations[0]->Timestamp, now - (2 * 60 + 1) * 1'000'000'000LL);
}

// With a 5 minute backend frequency, destinations get a batch at minutes 1, 2 and 3, while the
// backend's share is gathered and goes out at minute 5 as one merged batch.
TEST(ClusterReporter, BackendFrequencyKeepsAndMergesPatterns) {
  Env t([](StaticRuntimeConfig& c) { c.data_preferences.ClusterReportFrequency = 5min; });
  // The kept report is due one frequency after the reporter was made.
  auto src = Source();
  t.provider->sources = {src};
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Each cycle makes a new object with the same pattern, so merging can't depend on the
    // cluster's identity. The counters are 2, 3 and 4.
    auto c = ClusterOf("GET <*>", 2 + static_cast<uint64_t>(cycle),
                       {Sprintf("s%d-a", cycle), Sprintf("s%d-b", cycle)});
    src->Clusters = {{c}};
    src->StreamingDestinationClusters = {{c}};
    t.clock.Advance(1min);
    t.r->Report();
  }
  EXPECT_EQ(t.out->Attempted().size(), 3u);  // destinations every cycle
  EXPECT_TRUE(t.fq->Attempted().empty());
  // Three cycles of one minute plus these two reach the 5 minutes. The source is emptied as well,
  // so what goes out can come from nothing but the kept patterns.
  t.clock.Advance(2min);
  src->Clusters = {{}};
  src->StreamingDestinationClusters = {{}};
  t.r->Report();
  auto backend = t.fq->Attempted();
  ASSERT_EQ(backend.size(), 1u);
  const auto& g = backend[0].Groups;
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(Tag(*g[0], 0, "pattern_count"), "9");  // 2 + 3 + 4
  // Stamped 180 seconds after the start, the time of the last cycle that saw the pattern, not the
  // 300 seconds at which it is sent.
  EXPECT_EQ(g[0]->Observations[0]->Timestamp, 1'704'067'200'000'000'000 + 180'000'000'000);
  // The limit is the 2 samples `Env` gave the reporter, not the rule's 3.
  EXPECT_EQ(g[1]->Observations.size(), 2u);  // 6 samples, 2 kept
  // The kept map started again.
  t.clock.Advance(5min);
  t.r->Report();
  ASSERT_EQ(t.fq->Attempted().size(), 2u);
  // Unlike an undelayed report, a due backend report is pushed even when it has no groups.
  EXPECT_TRUE(t.fq->Attempted()[1].Groups.empty());
}

TEST(ClusterReporter, ProcessorModeSendsOneRequestPerSource) {
  Env t([](StaticRuntimeConfig& c) {
    c.agent_mode = "processor";
    c.config_last_updated = 77;
  });
  EXPECT_EQ(t.r->Interval(), 5s);
  // The reporter is started here, and the test waits for the aggregator to have both requests
  // before it reads them.
  ASSERT_TRUE(t.r->Start(Background()));
  auto src = Source();
  src->Clusters = {{ClusterOf("x", 3)}};
  src->StreamingDestinationClusters = {{ClusterOf("a", 3, {"a1"}), ClusterOf("zero", 0)},
                                       {ClusterOf("b", 4)}};
  auto idle = Source("idle");
  t.provider->sources = {src, idle};
  t.r->Report();
  ASSERT_TRUE(t.aggregator->WaitForClusters(2));
  auto reqs = t.aggregator->Clusters();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.workflow(), "wf");
  EXPECT_EQ(r.host(), "host");
  EXPECT_EQ(r.configtimestamp(), 77);
  // The length of a UUID in its usual text form.
  EXPECT_EQ(r.request_id().size(), 36u);
  EXPECT_EQ(r.cluster_rule().top_limit(), 10);
  EXPECT_EQ(r.cluster_rule().sample_size(), 3);
  // The two buckets are those of `StreamingDestinationClusters`; the cluster "x" from `Clusters`
  // is not among them.
  ASSERT_EQ(r.bucket_clusters_size(), 2);
  EXPECT_EQ(r.bucket_clusters(0).clusters_size(), 1);  // the zero counter is left out
  EXPECT_EQ(r.bucket_clusters(0).clusters(0).samples(0).raw_data(), "a1");
  EXPECT_EQ(r.bucket_clusters(0).total_periodic_counter(), 3u);
  // The total runs on across buckets: 3 from the first plus 4 from this one makes 7.
  EXPECT_EQ(r.bucket_clusters(1).total_periodic_counter(), 7u);
  EXPECT_EQ(reqs[1].bucket_clusters_size(), 0);  // a source without patterns still sends
  EXPECT_TRUE(t.out->Attempted().empty());
  EXPECT_TRUE(t.fq->Attempted().empty());
}

TEST(ClusterReporter, AggregatorModeReportsMergedClustersAndCountsBuckets) {
  Env t([](StaticRuntimeConfig& c) { c.agent_mode = "aggregator"; });
  auto src = Source();
  auto b = std::make_shared<model::BucketAggregatorCluster>();
  auto agg = [](std::string p, uint64_t n) {
    auto c = std::make_shared<model::AggregatorCluster>();
    c->Pattern = p;
    c->FriendlyName = "f_" + p;
    c->PeriodicCounter = n;
    c->Samples = {std::make_shared<model::Log>(forwarders::test::Line("s"))};
    return c;
  };
  auto kept = agg("backend", 2);
  auto sent = agg("dest", 5);
  b->Clusters = {kept};
  // The cluster with counter 0 yields no groups, so `out` gets the pattern and sample pair of
  // "dest" alone.
  b->StreamingDestinationClusters = {sent, agg("none", 0)};
  src->AggregatorClusters = {b};
  t.provider->sources = {src};
  // Taken before the report, while the counters and samples are as set up. The 0 in the key below
  // is the bucket's index, followed by the cluster's friendly name.
  auto counts = t.r->DebugCounts();
  ASSERT_TRUE(counts.AsMap());
  EXPECT_EQ(counts.AsMap()->Find("cluster.0.f_backend.samples_count")->AsUint32(), 1u);
  EXPECT_EQ(counts.AsMap()->Find("wf/cluster_count")->AsUint32(), 1u);  // one bucket
  t.r->Report();
  EXPECT_EQ(sent->PeriodicCounter, 0u);
  EXPECT_EQ(kept->PeriodicCounter, 2u);  // the backend's counters stay
  EXPECT_EQ(t.out->Attempted().at(0).Groups.size(), 2u);
  EXPECT_EQ(t.fq->Attempted().at(0).Groups.size(), 2u);
  EXPECT_EQ(t.r->Health().Metrics.Find("wf/cluster_count")->AsFloat64(), 2.0);
}

}  // namespace
}  // namespace fq::workflow::reporters::test
