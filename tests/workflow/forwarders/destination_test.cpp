// The forwarders and the observation reporter pushing through the multi-pusher and the port
// pusher (JSON records over TCP) to a receiver on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/destinations/port/pusher.h"
#include "fq/metrics/registry.h"
#include "fq/model/k8s_event.h"
#include "fq/model/k8s_event_object.h"
#include "fq/model/log_buffer.h"
#include "fq/output/multi_pusher.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/provider.h"
#include "output/output_test_support.h"
#include "support/started.h"
#include "support/tcp_receiver.h"
#include "workflow/forwarders/fixture.h"

namespace fq::workflow::forwarders::test {
namespace {

// Moves on by one character after a hit, so overlapping matches count separately: "aa" is found
// twice in "aaa".
size_t Count(const std::string& data, std::string_view needle) {
  size_t n = 0;
  for (size_t at = data.find(needle); at != std::string::npos; at = data.find(needle, at + 1)) ++n;
  return n;
}

// A multi-pusher with one port destination that connects to a local receiver. The receiver is
// declared before the pusher because its port goes into the configuration, and so it also outlives
// the pusher.
struct Destination {
  model::testing::FakeRun run;
  fq::test::TcpReceiver sink;
  metrics::FixedTagGauges tags{"tag"};
  std::shared_ptr<output::MultiPusher> pusher;
  Destination() {
    const output::StreamerView out = output::testing::RuntimeFrom(run);
    // The feature list has to cover the kinds pushed by the tests below. A pool of one keeps the
    // records on a single connection, so their positions in the received data can be compared as
    // push order.
    auto port = fq::test::Started(
        destinations::port::NewPusher(out, *model::NewFeatures("log,event,metric,fqac,cluster"),
                                      {.Type = "fqport",
                                       .Name = "dest",
                                       .Host = "127.0.0.1",
                                       .Port = sink.port(),
                                       .PoolSize = 1,
                                       .Schema = "FlattenedObservation"}));
    EXPECT_TRUE(port) << port.error().message();
    pusher = output::NewMultiPusher(
        "wf", {std::shared_ptr<model::StoppablePusher>(std::move(*port))}, tags,
        metrics::NewRegistry("test", *run.log.logger), run.log.logger);
  }
  // Bounded to ten seconds, so a push that can't finish does not hang the test run.
  ~Destination() { (void)pusher->Stop(WithTimeout(Background(), 10s).first); }
  // Returns once at least `n` matches have arrived. Tests that need an exact number count again on
  // the received data afterwards.
  bool WaitCount(std::string_view needle, size_t n) {
    return sink.WaitFor([&](const std::string& d) { return Count(d, needle) >= n; });
  }
};

std::shared_ptr<model::ObservationAttributes> Attrs(std::string name, std::string type) {
  auto a = std::make_shared<model::ObservationAttributes>();
  a->Name = std::move(name);
  a->Source = "group";
  a->SourceType = "File";
  a->SourceName = "app";
  a->LogType = std::move(type);
  return a;
}

TEST(ForwardersOverTcp, BufferedPusherSendsSeventeenLinesThenTheStopBatch) {
  Destination d;
  Env env;
  // No time passes on the fake clock, so a batch can leave by size or by the stop. Lines are 1000
  // characters long (4 for the number, 996 of filling): 16 of them make 16000, below the limit of
  // 16384, and the 17th brings 17000 and sends the batch.
  auto p = NewLogBufferedPusher(env.ForwarderView(), "pipe",
                                {.MaxSize = 16384, .Attributes = Attrs("wf.forward", "log")},
                                d.pusher);
  ASSERT_TRUE(p);
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  for (int i = 0; i < 17; ++i) {
    auto l = Line(Sprintf("L%03d%s", i, std::string(996, 'x')));
    (*p)->Process(l);
  }
  ASSERT_TRUE(d.WaitCount("\"message\":\"L", 17)) << d.sink.Data();
  // Stays in the buffer, far below the limit, until the stop sends it.
  auto last = Line("last line");
  (*p)->Process(last);
  ASSERT_TRUE((*p)->Stop(Background()));  // the stop batch is sent inline
  ASSERT_TRUE(d.WaitCount("last line", 1));
  const std::string data = d.sink.Data();
  // The capital L keeps "last line" out of this count; the log type count below includes it, hence
  // 17 and 18.
  EXPECT_EQ(Count(data, "\"message\":\"L"), 17u);
  EXPECT_LT(data.find("L016"), data.find("last line"));
  EXPECT_EQ(Count(data, "\"log_type\":\"log\""), 18u);
}

TEST(ForwardersOverTcp, EventPusherSendsOneEventPerBatch) {
  Destination d;
  Env env;
  auto p = NewEventPusher(env.ForwarderView(), "pipe", d.pusher, Attrs("wf.event-forward", "event"));
  ASSERT_TRUE(p);
  frame::NoOpHead head;
  ASSERT_TRUE((*p)->Start(head));
  // The port protocol sends an event's text: objects other than watch events go as JSON.
  for (std::string uid : {"uid-1", "uid-2"}) {
    auto l = Line("");
    ValueMap m;
    m.Set("uid", Value(uid));
    l.Object = Value(std::move(m));
    l.ObjectType = "custom";
    (*p)->Process(l);
  }
  // Waits before stopping, because the event pusher drops events still queued at its stop.
  ASSERT_TRUE(d.WaitCount("uid-", 2)) << d.sink.Data();
  ASSERT_TRUE((*p)->Stop(Background()));
  const std::string data = d.sink.Data();
  EXPECT_EQ(Count(data, "\"log_type\":\"event\""), 2u) << data;
  EXPECT_EQ(Count(data, "\"EventType\":\"custom\""), 2u) << data;
  EXPECT_EQ(Count(data, "\"EventID\":\""), 2u) << data;
}

// Stands in for the metric store: the test fills `queued` and sends on `alerts`, and the reporter
// takes from both.
class Store final : public ptypes::output::MetricProvider {
 public:
  Channel<std::shared_ptr<metrics::Alert>>& AlertsChannel() override { return alerts; }
  model::Observations DequeueAll() override {
    std::lock_guard lock(mu);
    model::Observations out;
    // Swapping hands the groups out once; a later call finds the queue empty, so the same metrics
    // are not reported twice.
    out.Groups.swap(queued);
    return out;
  }
  std::vector<std::shared_ptr<model::Log>> ReadContext(std::string_view) override {
    // Answers any name with the same line. No other part of the test contains this text, so its
    // arrival shows that the capture was read from here.
    return {std::make_shared<model::Log>(Line("context line", 5))};
  }
  Channel<std::shared_ptr<metrics::Alert>> alerts;
  std::mutex mu;
  std::vector<std::shared_ptr<model::ObservationGroup>> queued;
};

TEST(ForwardersOverTcp, ObservationReporterSendsMetricsAndCaptures) {
  Destination d;
  FakeClock clock;
  auto store = std::make_shared<Store>();
  for (std::string name : {"group|errors.count", "group|latency.avg"}) {
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = Attrs(name, "metric");
    auto o = std::make_shared<model::Observation>();
    o->FloatValue = 4;
    g->Observations.push_back(std::move(o));
    store->queued.push_back(std::move(g));
  }
  auto r = reporters::NewObservationReporter(
      reporters::NewStaticRuntime({.clock = &clock, .tag = "tag", .host = "host"}), "wf",
      d.pusher, nullptr, std::make_shared<store::RuleContextLogProvider>(), store);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Start(Background()));
  // The reporter must have armed its timer first; an advance made earlier would be over before the
  // timer existed, and the report would not come.
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(5s);
  ASSERT_TRUE(d.WaitCount("\"log_type\":\"metric\"", 2)) << d.sink.Data();
  auto alert = std::make_shared<metrics::Alert>();
  auto m = std::make_shared<metrics::Metric>();
  m->Source = "group";
  m->Name = "errors";
  m->Type = "count";
  alert->Metrics.push_back({m, 12.0, 0, "", 10, "max"});
  alert->FQAC = "424242";
  // Sent after the metrics have arrived, so the two kinds of output are checked one after the
  // other.
  ASSERT_TRUE(store->alerts.Send(Background(), alert));
  ASSERT_TRUE(d.WaitCount("context line", 1)) << d.sink.Data();
  ASSERT_TRUE((*r)->Stop(Background()));
  const std::string data = d.sink.Data();
  EXPECT_THAT(data, ::testing::HasSubstr("\"log_type\":\"fqac\""));
  EXPECT_THAT(data, ::testing::HasSubstr("424242"));
}

// Both lists return the same source, so the test does not depend on which of them the reporter
// reads.
class OneSource final : public ptypes::output::ClusterProvider {
 public:
  std::vector<std::shared_ptr<model::Clusters>> Clusters() override { return {src}; }
  std::vector<std::shared_ptr<model::Clusters>> ExpvarClusters() override { return {src}; }
  std::shared_ptr<model::Clusters> src = std::make_shared<model::Clusters>();
};

TEST(ForwardersOverTcp, ClusterReporterSendsPatternsThenTheirSamples) {
  Destination d;
  FakeClock clock;
  auto provider = std::make_shared<OneSource>();
  provider->src->SourceDef.Tag = "app";
  provider->src->SourceDef.Type = "File";
  std::vector<std::shared_ptr<model::Cluster>> bucket;
  for (std::string p : {"alpha <*>", "beta <*>"}) {
    auto c = std::make_shared<model::Cluster>();
    c->Data = std::make_shared<model::ClusterData>();
    c->Data->Pattern = p;
    // The text before the first space: "alpha <*>" gives "alpha", and its sample line becomes
    // "alpha sample". Samples can thus be told from patterns and matched to their cluster.
    c->Data->FriendlyName = p.substr(0, p.find(' '));
    c->PeriodicCounter = 2;
    c->Samples = model::NewLogBuffer(5, std::nullopt, std::nullopt);
    c->Samples->Write(std::make_shared<model::Log>(Line(c->Data->FriendlyName + " sample", 3)));
    bucket.push_back(std::move(c));
  }
  provider->src->StreamingDestinationClusters = {bucket};
  auto r = reporters::NewClusterReporter(reporters::NewStaticRuntime({.clock = &clock}), "wf",
                                         provider, d.pusher, 10, false);
  // Called directly without a start, so no timer takes part.
  r->Report();
  ASSERT_TRUE(d.WaitCount("sample\"", 2)) << d.sink.Data();
  const std::string data = d.sink.Data();
  const auto alpha = data.find("\"message\":\"alpha \\u003c*\\u003e\"");
  const auto alpha_sample = data.find("\"message\":\"alpha sample\"");
  const auto beta = data.find("\"message\":\"beta \\u003c*\\u003e\"");
  const auto beta_sample = data.find("\"message\":\"beta sample\"");
  // A text that isn't found has the largest position there is. In the chain below, a missing
  // middle entry fails the comparison with its successor, but a missing last one would pass, so it
  // needs its own check.
  ASSERT_NE(alpha, std::string::npos) << data;
  ASSERT_NE(beta_sample, std::string::npos) << data;
  EXPECT_LT(alpha, alpha_sample);
  EXPECT_LT(alpha_sample, beta);
  EXPECT_LT(beta, beta_sample);
  EXPECT_THAT(data, ::testing::HasSubstr("\"log_type\":\"cluster_pattern\""));
  EXPECT_THAT(data, ::testing::HasSubstr("\"log_type\":\"cluster_sample\""));
}

}  // namespace
}  // namespace fq::workflow::forwarders::test
