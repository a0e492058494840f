// The heartbeat on a fake clock: the first beat carries the reason of the start, later ones none;
// the deployment facts follow the environment; a failing push is logged and beating goes on.
#include "fq/agent/services/heartbeat.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "aggregator_v2.pb.h"
#include "fq/base/channel.h"
#include "fq/item/factory.h"
#include "fq/output/backend_pusher.h"
#include "fq/rpc/aggregator.h"
#include "support/capture_logger.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;
using Tags = std::map<std::string, std::string>;

// Hands every pushed heartbeat's top-level text fields to the test.
class RecordingPusher final : public output::BackendPusher {
 public:
  Result<void> BatchPush(const item::Items& items, const model::PushOptions&) override {
    for (const auto& i : items) {
      Tags fields;
      fields["_data_type"] = i->DataType().Name;
      for (const auto& [k, v] : *i->GetData()) {
        if (auto t = v.AsText()) fields[k] = std::string(*t);
      }
      (void)beats.TrySend(std::move(fields));
    }
    if (fail) return Errorf("backend unreachable");
    return Ok();
  }
  model::Features Features() const override { return {}; }
  std::string Name() const override { return "recording"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  int64_t TotalBytes() const override { return 0; }

  Channel<Tags> beats{16};
  bool fail = false;
};

struct BeatFixture : ::testing::Test {
  HostFacts Host(std::map<std::string, std::string> env) {
    HostFacts h;
    h.host = "host-1";
    h.getenv = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    h.virtual_nic = "eth0";
    h.source_ip = [] { return std::string("10.0.0.7"); };
    return h;
  }
  std::shared_ptr<GraphBeaterStrategy> Strategy(std::map<std::string, std::string> env = {},
                                                std::map<std::string, std::string> custom = {}) {
    GraphBeatRuntime rt;
    rt.fq_pusher = pusher;
    rt.agent_mode = "standalone";
    rt.config_id = "cfg";
    rt.tag = "tag-1";
    rt.custom_attributes = std::move(custom);
    rt.item_factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
    rt.logger = log.logger;
    rt.clock = &clock;
    auto s = NewGraphBeaterStrategy(std::move(rt), Host(std::move(env)),
                                    BuildInfo{"1.2.3", "rc1", std::string(40, 'a'), "0"});
    EXPECT_TRUE(s);
    return *s;
  }
  Tags NextBeat() {
    auto beat = pusher->beats.ReceiveFor(60s);
    EXPECT_TRUE(beat) << "no heartbeat within 60 s";
    return beat ? *beat : Tags{};
  }

  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
};

TEST_F(BeatFixture, FirstBeatCarriesTheStartReasonAndLaterOnesDoNot) {
  Beater beater(Strategy(), log.logger, clock);
  ASSERT_TRUE(beater.Start("on-conf-reload"));
  Tags first = NextBeat();
  EXPECT_EQ(first["_data_type"], "heartbeat");
  EXPECT_EQ(first["reason"], "on-conf-reload");
  EXPECT_EQ(first["build_version"], "1.2.3");
  EXPECT_EQ(first["rc_version"], "rc1");
  EXPECT_EQ(first["commit_id"], std::string(40, 'a'));
  EXPECT_EQ(first["cgo"], "0");
  EXPECT_EQ(first["kernel"], "non-linux");
  EXPECT_EQ(first["os"], "windows");
  EXPECT_EQ(first["arch"], "amd64");
  EXPECT_EQ(first["virtual_nic"], "eth0");
  EXPECT_EQ(first["sourceIP"], "10.0.0.7");
  EXPECT_EQ(first["deployment_method"], "native");
  EXPECT_FALSE(first.contains("envid"));

  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(kBeatInterval);
  Tags periodic = NextBeat();
  EXPECT_FALSE(periodic.contains("reason"));
  EXPECT_EQ(periodic["build_version"], "1.2.3");

  ASSERT_TRUE(beater.Stop(Background()));
  ASSERT_TRUE(beater.Stop(Background()));
  EXPECT_TRUE(log.Has("heartbeat component started"));
  EXPECT_TRUE(log.Has("heartbeat component stopped"));
  EXPECT_EQ(beater.Name(), "UsageBeater");
}

TEST_F(BeatFixture, DeploymentMethodAndEnvironmentId) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"KUBERNETES_SERVICE_HOST", ""}}, "k8s"},
           {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"FERNQUILL_AS_DOCKER", "1"}}, "k8s"},
           {{{"FERNQUILL_AS_DOCKER", ""}}, "docker"},
           {{}, "native"},
       }) {
    auto tags = Strategy(c.env)->Tags("");
    EXPECT_EQ(tags["deployment_method"], c.want) << ::testing::PrintToString(c.env);
    EXPECT_FALSE(tags.contains("reason"));
  }
  EXPECT_EQ(Strategy({}, {{"envid", "prod-eu"}})->Tags("on-start")["envid"], "prod-eu");
}

TEST_F(BeatFixture, AFailedPushIsLoggedOncePerBeatAndBeatingGoesOn) {
  pusher->fail = true;
  Beater beater(Strategy(), log.logger, clock);
  ASSERT_TRUE(beater.Start("on-start"));
  NextBeat();
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(kBeatInterval);
  NextBeat();
  ASSERT_TRUE(beater.Stop(Background()));
  EXPECT_EQ(log.Count("Failed to post heartbeat to FQ backend, err: backend unreachable"), 2u);
}

TEST_F(BeatFixture, SetPusherReplacesTheBackendPusher) {
  auto strategy = Strategy();
  auto other = std::make_shared<RecordingPusher>();
  strategy->SetPusher(other);
  strategy->Beat("on-start");
  EXPECT_TRUE(other->beats.TryReceive().has_value());
  EXPECT_FALSE(pusher->beats.TryReceive().has_value());
}

// Answers pings with the asking host; everything else is not expected.
class PingingAggregator final : public rpc::v2::Aggregator {
 public:
  Result<rpc::v2::AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context&, const rpc::v2::AddToClusterPatternsRequest&) override {
    return Errorf("unexpected");
  }
  Result<rpc::v2::AddToHistogramResponse> AddToHistogram(
      const Context&, const rpc::v2::AddToHistogramRequest&) override {
    return Errorf("unexpected");
  }
  Result<rpc::v2::AddToTopKRecordsResponse> AddToTopKRecords(
      const Context&, const rpc::v2::AddToTopKRecordsRequest&) override {
    return Errorf("unexpected");
  }
  Result<rpc::v2::PingResponse> Ping(const Context&, const rpc::v2::PingRequest& req) override {
    hosts.push_back(req.host());
    if (fail) return Errorf("aggregator unreachable");
    rpc::v2::PingResponse resp;
    resp.set_host("aggregator-1");
    return resp;
  }
  Result<rpc::v2::UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context&, const rpc::v2::UpsertMetricBundleRequest&) override {
    return Errorf("unexpected");
  }
  Result<rpc::v2::UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context&, const rpc::v2::UpsertPatternBundleRequest&) override {
    return Errorf("unexpected");
  }
  Result<rpc::v2::UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context&, const rpc::v2::UpsertTopKBundleRequest&) override {
    return Errorf("unexpected");
  }
  std::vector<std::string> hosts;
  bool fail = false;
};

TEST_F(BeatFixture, OnlyAProcessorPingsItsAggregator) {
  for (std::string mode : {"standalone", "aggregator", "processor"}) {
    for (bool fail : {false, true}) {
      auto aggregator = std::make_shared<PingingAggregator>();
      aggregator->fail = fail;
      GraphBeatRuntime rt;
      rt.fq_pusher = pusher;
      rt.aggregator = aggregator;
      rt.agent_mode = mode;
      rt.item_factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
      rt.logger = log.logger;
      rt.clock = &clock;
      auto strategy = NewGraphBeaterStrategy(std::move(rt), Host({}));
      ASSERT_TRUE(strategy);
      (*strategy)->Beat("");
      EXPECT_EQ(aggregator->hosts.size(), mode == "processor" ? 1u : 0u) << mode;
      if (mode == "processor") {
        EXPECT_EQ(aggregator->hosts[0], "host-1");
      }
    }
  }
  EXPECT_EQ(log.Count("Failed to ping aggregator, err: aggregator unreachable"), 1u);
}

// A beat that outlasts several intervals is followed by one beat, not by one per missed tick.
TEST_F(BeatFixture, TicksDuringALongBeatCollapseIntoOne) {
  class SlowStrategy final : public BeaterStrategy {
   public:
    void Beat(std::string_view) override {
      (void)entered.TrySend(true);
      if (block_next.exchange(false)) (void)release.Receive(Context());
    }
    Channel<bool> entered{16};
    Channel<bool> release{1};
    std::atomic<bool> block_next{true};
  };
  auto slow = std::make_shared<SlowStrategy>();
  Beater beater(slow, log.logger, clock);
  ASSERT_TRUE(beater.Start("on-start"));
  ASSERT_TRUE(slow->entered.ReceiveFor(60s));  // the first beat, now blocked
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(kBeatInterval);
  clock.Advance(kBeatInterval);
  clock.Advance(kBeatInterval);
  ASSERT_TRUE(slow->release.TrySend(true));
  ASSERT_TRUE(slow->entered.ReceiveFor(60s));  // the one collapsed tick
  ASSERT_TRUE(beater.Stop(Background()));
  EXPECT_FALSE(slow->entered.TryReceive().has_value());
}

}  // namespace
}  // namespace fq::agent
