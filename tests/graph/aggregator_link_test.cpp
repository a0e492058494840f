// The aggregator link over the real RPC client and server in process: bundles and partial
// statistics, the client's one repair after status 1, pings against the startup flag, the test
// error interval and the token.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_v2.pb.h"
#include "fq/base/clock.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/model/event/manager.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "support/capture_logger.h"
#include "support/listener_probe.h"

namespace fq::graph::aggregator {
namespace {

namespace v2 = rpc::v2;

// Keeps a copy of each event it is sent. The lock lets a test read the list while a publisher is
// adding to it.
class Recorder final : public model::Subscriber {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override {
    std::lock_guard lock(mu_);
    events.push_back(event);
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<model::EventData> Events() {
    std::lock_guard lock(mu_);
    return events;
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<model::EventData> events;
};

// Counts the calls that reach the aggregator and can answer status 1 for the next calls.
class Counting final : public v2::Aggregator {
 public:
  // Sits between the client under test and the real RPC client, and passes on whatever it does not
  // fail itself.
  explicit Counting(std::shared_ptr<v2::Aggregator> inner) : inner_(std::move(inner)) {}
  // One counter per group of calls: all bundle upserts, all partial statistics, and pings. A call
  // is counted before it is forwarded, so failed calls are included.
  std::atomic<int> upserts{0}, partials{0}, pings{0};
  // How many of the coming AddToHistogram calls fail. They return an error without reaching the
  // inner aggregator; the other calls do not look at this number.
  std::atomic<int> fail_next{0};
  Result<v2::AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& c, const v2::AddToClusterPatternsRequest& r) override {
    ++partials;
    return inner_->AddToClusterPatterns(c, r);
  }
  Result<v2::AddToHistogramResponse> AddToHistogram(const Context& c,
                                                    const v2::AddToHistogramRequest& r) override {
    ++partials;
    if (fail_next > 0) {
      --fail_next;
      return Errorf("connection refused");
    }
    return inner_->AddToHistogram(c, r);
  }
  Result<v2::AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& c, const v2::AddToTopKRecordsRequest& r) override {
    ++partials;
    return inner_->AddToTopKRecords(c, r);
  }
  Result<v2::PingResponse> Ping(const Context& c, const v2::PingRequest& r) override {
    ++pings;
    return inner_->Ping(c, r);
  }
  Result<v2::UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context& c, const v2::UpsertMetricBundleRequest& r) override {
    ++upserts;
    return inner_->UpsertMetricBundle(c, r);
  }
  Result<v2::UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context& c, const v2::UpsertPatternBundleRequest& r) override {
    ++upserts;
    return inner_->UpsertPatternBundle(c, r);
  }
  Result<v2::UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context& c, const v2::UpsertTopKBundleRequest& r) override {
    ++upserts;
    return inner_->UpsertTopKBundle(c, r);
  }

 private:
  std::shared_ptr<v2::Aggregator> inner_;
};

constexpr const char* kToken = "s3cret-token";

// The whole link in one process. A call goes from the client through the counting wrapper to the
// RPC client, over HTTP to the server, and from there as an event to the recorders. Server and
// client share the fake clock, so advancing it ages both sides.
struct Link {
  // The token given here is the client's alone; the server always expects kToken, so passing
  // another one produces a mismatch.
  explicit Link(Duration send_error_interval = {}, std::string client_token = kToken) {
    // The flag is created as 1, which makes the server refuse pings. Clearing it here means that a
    // test starts with startup finished.
    startup->store(0);
    ServerView view{.events = events,
                    .health = nullptr,
                    .logger = log.logger,
                    .startup_running = startup,
                    .clock = &clock,
                    .host = "aggregator-host"};
    // Port "0" lets the system pick a free port, so parallel runs do not collide; the client's
    // address is then made from the port the server reports.
    auto started = RunServer({.ctx = Background(),
                              .port = "0",
                              .view = view,
                              .send_error_interval = send_error_interval,
                              .bearer_token = kToken,
                              .address = "127.0.0.1"});
    // Not fatal, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(started.has_value()) << started.error().message();
    running = *started;
    auto rpc_client = v2::NewAggregatorProtobufClient(
        Sprintf("http://127.0.0.1:%d", running->Port()),
        rpc::WrapClient(net::DefaultClient(std::chrono::seconds(10))),
        {.bearer_token = client_token});
    wire = std::make_shared<Counting>(rpc_client);
    // The same wrapper fills both aggregator arguments, so the calls made through either one are
    // counted.
    client = NewClient(log.logger, wire, wire, clock);
  }
  // The server uses the clock and the logger held by this struct, so it has to be closed before
  // the members are destroyed.
  ~Link() { running->Close(); }

  // The type and the scope together select the events; the scopes used in this file are reporter
  // names.
  std::shared_ptr<Recorder> Subscribe(std::string_view type, std::string_view scope) {
    auto r = std::make_shared<Recorder>("recorder");
    EXPECT_TRUE(events->Subscribe(type, scope, r).has_value());
    recorders.push_back(r);
    return r;
  }

  test::CaptureLogger log{{.trace = true}};
  FakeClock clock;
  std::shared_ptr<std::atomic<int32_t>> startup = std::make_shared<std::atomic<int32_t>>(1);
  // Initialised from log.logger, so log has to stay declared above it.
  std::shared_ptr<model::event::Manager> events =
      std::make_shared<model::event::Manager>(log.logger);
  std::shared_ptr<RunningServer> running;
  std::shared_ptr<Counting> wire;
  std::shared_ptr<Client> client;
  std::vector<std::shared_ptr<Recorder>> recorders;
};

// Reporter and group form the key under which bundles are remembered. The metric name is not part
// of it, which lets a test send two distinguishable bundles for one key.
v2::UpsertMetricBundleRequest MetricBundle(std::string reporter, std::string group,
                                           std::string name = "m") {
  v2::UpsertMetricBundleRequest r;
  r.set_host("p1");
  r.set_reporter_name(std::move(reporter));
  r.set_group_name(std::move(group));
  r.set_item_schema("fq");
  r.mutable_metric_info()->set_name(std::move(name));
  return r;
}

// Partial statistics that belong to the metric bundle of the same reporter and group.
v2::AddToHistogramRequest Stats(std::string reporter, std::string group) {
  v2::AddToHistogramRequest r;
  r.set_host("p1");
  r.set_reporter_name(std::move(reporter));
  r.set_group_name(std::move(group));
  (*r.mutable_lowerstats())["count"] = 3;
  return r;
}

// First without a bundle, straight to the server, then with one through the client. The first gets
// status 1 and no event, the second status 0 and one event.
TEST(AggregatorLink, PartialStatisticsNeedTheirBundle) {
  Link link;
  auto rec = link.Subscribe(model::kHistogramStatsReceivedEventV2, "rep");
  // Straight to the server (no repair): an unknown bundle answers 1 and emits nothing.
  auto first = link.running->server()->AddToHistogram(Background(), Stats("rep", "g"));
  ASSERT_TRUE(first.has_value());
  // An unknown bundle is a regular answer with a status, not an error; the client tells the two
  // apart.
  EXPECT_EQ(first->status(), 1);
  EXPECT_TRUE(rec->Events().empty());

  ASSERT_TRUE(link.client->UpsertMetricBundle(Background(), MetricBundle("rep", "g")).has_value());
  // Without a subscriber for the bundle the server logs the fact, yet the upsert succeeds and the
  // key counts as known: the statistics that follow are accepted.
  EXPECT_TRUE(link.log.Has("No subscriber for MetricBundleUpsertedEvent with scope: rep"));
  auto second = link.client->AddToHistogram(Background(), Stats("rep", "g"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->status(), 0);
  auto got = rec->Events();
  ASSERT_EQ(got.size(), 1u);
  // The reporter name of the request becomes the scope of the event.
  EXPECT_EQ(got[0].Scope, "rep");
  EXPECT_TRUE(got[0].SyncMode);
  const auto* payload = got[0].Payload.As<v2::AddToHistogramRequest>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->lowerstats().at("count"), 3);
}

// Sends three kinds of bundle and two kinds of partial statistics, each with its own subscriber
// for reporter "r". A sixth recorder listens to the cluster event under another reporter and must
// stay empty.
TEST(AggregatorLink, EveryKindReachesItsSubscribersByReporter) {
  Link link;
  auto metric = link.Subscribe(model::kMetricBundleUpsertedEvent, "r");
  auto pattern = link.Subscribe(model::kPatternBundleUpsertedEvent, "r");
  auto topk = link.Subscribe(model::kTopKBundleUpsertedEvent, "r");
  auto clusters = link.Subscribe(model::kAddClusterEventV2, "r");
  auto records = link.Subscribe(model::kTopKItemsReceivedEventV2, "r");
  auto other = link.Subscribe(model::kAddClusterEventV2, "other");

  v2::UpsertPatternBundleRequest pb;
  pb.set_reporter_name("r");
  pb.set_group_name("g");
  v2::UpsertTopKBundleRequest tb;
  tb.set_reporter_name("r");
  tb.set_group_name("g");
  v2::AddToClusterPatternsRequest cp;
  cp.set_reporter_name("r");
  cp.set_group_name("g");
  cp.add_bucket_clusters()->add_clusters()->set_pattern("a <*>");
  v2::AddToTopKRecordsRequest tr;
  tr.set_reporter_name("r");
  tr.set_group_name("g");
  auto* rec = tr.add_records();
  rec->set_key("k");
  rec->set_count(4);

  // The bundles go first, since partial statistics for an unknown key would be answered with
  // status 1.
  ASSERT_TRUE(link.client->UpsertMetricBundle(Background(), MetricBundle("r", "g")));
  ASSERT_TRUE(link.client->UpsertPatternBundle(Background(), pb));
  ASSERT_TRUE(link.client->UpsertTopKBundle(Background(), tb));
  auto c = link.client->AddToClusterPatterns(Background(), cp);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->status(), 0);
  auto t = link.client->AddToTopKRecords(Background(), tr);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->status(), 0);

  EXPECT_EQ(metric->Events().size(), 1u);
  EXPECT_EQ(pattern->Events().size(), 1u);
  EXPECT_EQ(topk->Events().size(), 1u);
  // Fatal, because the next check reads element 0.
  ASSERT_EQ(clusters->Events().size(), 1u);
  EXPECT_EQ(clusters->Events()[0]
                .Payload.As<v2::AddToClusterPatternsRequest>()
                ->bucket_clusters(0)
                .clusters(0)
                .pattern(),
            "a <*>");
  ASSERT_EQ(records->Events().size(), 1u);
  EXPECT_EQ(records->Events()[0].Payload.As<v2::AddToTopKRecordsRequest>()->records(0).count(), 4);
  EXPECT_TRUE(other->Events().empty());
}

// After the restart the client gets status 1 for its statistics, sends the remembered bundle again
// and repeats the statistics, all within one call by the test.
TEST(AggregatorLink, ClientRepairsOnceAfterAnAggregatorRestart) {
  Link link;
  // Two upserts for the same key with different metric names; the second replaces the first in the
  // client's memory.
  ASSERT_TRUE(link.client->UpsertMetricBundle(Background(), MetricBundle("r", "g", "first")));
  ASSERT_TRUE(link.client->UpsertMetricBundle(Background(), MetricBundle("r", "g", "second")));
  // A fresh aggregator at the same address knows no bundle.
  auto bundles = link.Subscribe(model::kMetricBundleUpsertedEvent, "r");
  auto stats = link.Subscribe(model::kHistogramStatsReceivedEventV2, "r");
  // Noted before closing, because the client's address is fixed and the new server has to come up
  // on the same port.
  const uint16_t port = link.running->Port();
  link.running->Close();
  // Uses the same event manager, so the recorders subscribed above also receive what the new
  // server publishes.
  ServerView view{.events = link.events, .logger = link.log.logger, .clock = &link.clock};
  auto restarted = RunServer({.ctx = Background(),
                              .port = std::to_string(port),
                              .view = view,
                              .bearer_token = kToken,
                              .address = "127.0.0.1"});
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message();
  // Takes the place of the closed server, so that the destructor closes the new one.
  link.running = *restarted;

  // Discards the two upserts from the preparation, so that the counts below cover the repair
  // alone.
  link.wire->upserts = 0;
  link.wire->partials = 0;
  auto r = link.client->AddToHistogram(Background(), Stats("r", "g"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 0);
  // One resent bundle and two statistics calls: the one answered with status 1 and the one after
  // the repair.
  EXPECT_EQ(link.wire->upserts.load(), 1);
  EXPECT_EQ(link.wire->partials.load(), 2);
  ASSERT_EQ(bundles->Events().size(), 1u);
  // The repair resends the newest bundle.
  EXPECT_EQ(bundles->Events()[0].Payload.As<v2::UpsertMetricBundleRequest>()->metric_info().name(),
            "second");
  // The attempt answered with status 1 published nothing, so the statistics arrive once although
  // they were sent twice.
  EXPECT_EQ(stats->Events().size(), 1u);
}

// Covers the cases where no repair can happen: no remembered bundle, an error in place of a
// status, and a bundle that has expired.
TEST(AggregatorLink, ClientFailures) {
  Link link;
  // Nothing remembered: the kind's error, nothing more sent.
  struct Case {
    std::string name;
    // Drops the response and keeps the error, so that calls with three different response types
    // fit into one table.
    std::function<Result<void>()> call;
    std::string error;
  };
  std::vector<Case> cases = {
      {"histogram",
       [&]() -> Result<void> {
         auto r = link.client->AddToHistogram(Background(), Stats("r", "g"));
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "failed to find saved metric bundle for reporter: r and group: g"},
      {"patterns",
       [&]() -> Result<void> {
         v2::AddToClusterPatternsRequest q;
         q.set_reporter_name("r");
         q.set_group_name("g");
         auto r = link.client->AddToClusterPatterns(Background(), q);
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "failed to find saved pattern bundle for reporter: r and group: g"},
      {"topk",
       [&]() -> Result<void> {
         v2::AddToTopKRecordsRequest q;
         q.set_reporter_name("r");
         q.set_group_name("g");
         auto r = link.client->AddToTopKRecords(Background(), q);
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "failed to find saved top k bundle for reporter: r and group: g"},
  };
  for (const auto& c : cases) {
    link.wire->upserts = 0;
    link.wire->partials = 0;
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // The statistics reached the server once and were answered with status 1. With nothing
    // remembered there is no bundle to send and no second attempt.
    EXPECT_EQ(link.wire->upserts.load(), 0) << c.name;
    EXPECT_EQ(link.wire->partials.load(), 1) << c.name;
  }

  // A transport error on the first call comes back without any upsert.
  ASSERT_TRUE(link.client->UpsertMetricBundle(Background(), MetricBundle("r", "g")));
  link.wire->upserts = 0;
  // A single failure would be over by a second attempt. The call still returns the error, so the
  // client does not treat an error like status 1.
  link.wire->fail_next = 1;
  auto r = link.client->AddToHistogram(Background(), Stats("r", "g"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(link.wire->upserts.load(), 0);

  // A remembered bundle expires after an hour without an upsert of its key.
  link.clock.Advance(kBundleKeyTTL);
  // Asked directly, the server answers status 1, so its own record of the key has expired.
  auto expired = link.running->server()->AddToHistogram(Background(), Stats("r", "g"));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status(), 1);
  // The client's copy has expired on the same clock, so it cannot repair and reports the missing
  // bundle as if there had never been one.
  auto gone = link.client->AddToHistogram(Background(), Stats("r", "g"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(),
            "failed to find saved metric bundle for reporter: r and group: g");
}

// Pings depend on the startup flag, and the hosts of accepted pings show up in the health report.
TEST(AggregatorLink, PingsAndHealth) {
  Link link;
  link.startup->store(1);
  v2::PingRequest ping;
  ping.set_host("proc-1");
  auto refused = link.client->Ping(Background(), ping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("startup is not finished yet"), std::string::npos);
  auto h = link.running->server()->Health();
  // A refused ping does not put its host on the list.
  EXPECT_TRUE(h.Metrics.Find("acknowledged_hosts")->AsMap()->empty());

  // The server shares this flag, so the change takes effect without a restart.
  link.startup->store(0);
  auto pong = link.client->Ping(Background(), ping);
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  // The answer carries the name from the server's view, not the host that sent the ping.
  EXPECT_EQ(pong->host(), "aggregator-host");
  ping.set_host("proc-2");
  ASSERT_TRUE(link.client->Ping(Background(), ping));
  h = link.running->server()->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("component"), Value("aggregator-server"));
  const auto* hosts = h.Metrics.Find("acknowledged_hosts")->AsMap();
  ASSERT_NE(hosts, nullptr);
  // proc-1 and proc-2, each from its one accepted ping; the refused one from proc-1 adds nothing.
  EXPECT_EQ(hosts->size(), 2u);
  EXPECT_TRUE(hosts->Contains("proc-1"));
  // Each report lists the hosts since the previous one.
  h = link.running->server()->Health();
  EXPECT_TRUE(h.Metrics.Find("acknowledged_hosts")->AsMap()->empty());
}

// With an interval of 30s the server fails a bundle upsert at the start, answers a ping at that
// same moment, and takes the upsert once the fake clock has moved on by 30s.
TEST(AggregatorLink, TestErrorIntervalSparesPings) {
  Link link(std::chrono::seconds(30));
  auto up = link.client->UpsertMetricBundle(Background(), MetricBundle("r", "g"));
  ASSERT_FALSE(up.has_value());
  EXPECT_NE(up.error().message().find("failed to respond to this request"), std::string::npos);
  v2::PingRequest ping;
  ping.set_host("p");
  EXPECT_TRUE(link.client->Ping(Background(), ping).has_value());
  link.clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(link.client->UpsertMetricBundle(Background(), MetricBundle("r", "g")).has_value());
}

// The client presents "wrong" where the server expects kToken. The call fails, the health report
// counts it, and the expected token must not turn up in the log.
TEST(AggregatorLink, AWrongTokenIsRefusedAndCounted) {
  Link link({}, "wrong");
  v2::PingRequest ping;
  ping.set_host("p");
  auto r = link.client->Ping(Background(), ping);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("unauthenticated"), std::string::npos);
  auto h = link.running->server()->Health();
  EXPECT_EQ(*h.Metrics.Find("num_unauthenticated"), Value::Int64(1));
  EXPECT_FALSE(link.log.Has(kToken));
}

// The limit is inclusive: one byte above it is refused and exactly at it is accepted.
TEST(AggregatorLink, AnOversizedBundleItemIsRefusedAndCounted) {
  Link link;
  auto rec = link.Subscribe(model::kMetricBundleUpsertedEvent, "r");
  auto big = MetricBundle("r", "g");
  big.set_item_encoded(std::string(kMaxItemEncodedBytes + 1, 'x'));
  auto refused = link.client->UpsertMetricBundle(Background(), big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("over the limit"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(rec->Events().empty());
  // Nothing was marked: statistics for the key still need their bundle.
  auto stats = link.running->server()->AddToHistogram(Background(), Stats("r", "g"));
  ASSERT_TRUE(stats.has_value());
  // Status 1 shows that the refused bundle did not make its key known.
  EXPECT_EQ(stats->status(), 1);
  auto h = link.running->server()->Health();
  EXPECT_EQ(*h.Metrics.Find("num_refused_bundles"), Value::Int64(1));
  // One at the limit passes.
  big.set_item_encoded(std::string(kMaxItemEncodedBytes, 'x'));
  EXPECT_TRUE(link.client->UpsertMetricBundle(Background(), big).has_value());
  // The single event belongs to the accepted bundle; the refused one was never published.
  EXPECT_EQ(rec->Events().size(), 1u);
}

// A server that cannot listen is reported as an error in the result of RunServer.
TEST(AggregatorLink, RunServerReturnsABindError) {
  Link link;
  ServerView view{.logger = link.log.logger};
  // Address and port are already taken by the server in link, which is still running.
  auto second = RunServer({.ctx = Background(),
                           .port = std::to_string(link.running->Port()),
                           .view = view,
                           .address = "127.0.0.1"});
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("failed to start aggregator server"), std::string::npos);
  // The port is passed as text, and a name in place of a number also ends in an error. The wording
  // of that error is not checked.
  auto bad = RunServer({.ctx = Background(), .port = "http", .view = view});
  ASSERT_FALSE(bad.has_value());
}

// Runs once with a given address and once with an empty one.
TEST(AggregatorLink, RunServerSaysWhereItListens) {
  for (const std::string address : {"127.0.0.1", ""}) {
    // The quotes keep the empty address visible in a failure message.
    SCOPED_TRACE("on '" + address + "'");
    test::CaptureLogger log;
    ServerView view{.logger = log.logger};
    auto served = RunServer({.ctx = Background(), .port = "0", .view = view, .address = address});
    ASSERT_TRUE(served.has_value()) << served.error().message();
    // Port "0" was requested, so the log is compared with the port the server actually got.
    test::ExpectSaysWhereItListens(log, "aggregator-server", address, (*served)->Port());
    (*served)->Close();
  }
}

// Cancelling the context passed to RunServer must be enough to stop the listener, without a call
// to Close.
TEST(AggregatorLink, TheListenerClosesWhenTheRunEnds) {
  Link link;
  auto [ctx, cancel] = WithCancel(Background());
  ServerView view{.logger = link.log.logger};
  auto served = RunServer({.ctx = ctx, .port = "0", .view = view, .address = "127.0.0.1"});
  ASSERT_TRUE(served.has_value());
  // Read before the cancel, while the server is certainly up.
  const uint16_t port = (*served)->Port();
  cancel();
  auto http = rpc::WrapClient(net::DefaultClient(std::chrono::seconds(5)));
  // No token is given to this client, and the server above was started without one.
  auto c = v2::NewAggregatorProtobufClient(Sprintf("http://127.0.0.1:%d", port), http);
  // Closing happens on the server's own task: wait for it with a generous bound.
  bool closed = false;
  // Real time instead of the fake clock, because the shutdown runs on a real thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < until) {
    // A ping that still gets an answer means the listener is open, so the loop tries again; the
    // first failing ping ends it.
    closed = !c->Ping(Background(), {}).has_value();
    if (!closed) std::this_thread::yield();
  }
  EXPECT_TRUE(closed);
  (*served)->Close();
}

}  // namespace
}  // namespace fq::graph::aggregator
