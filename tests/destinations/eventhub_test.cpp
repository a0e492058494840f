#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "destinations/destination_support.h"
#include "fq/destinations/eventhub/eventhub.h"
#include "fq/output/config_id.h"

namespace fq::destinations::eventhub {
namespace {

using namespace destinations::testing;

struct EventHubTest : ::testing::Test {
  TestRun r;
  std::shared_ptr<Pusher> Make() {
    auto p =
        test::Started(NewPusher(r.view, FeaturesOf("log,metric,cluster_pattern,fqac,alert"), "e",
                                {.Token = "tok", .Endpoint = r.server.URL("/hub/messages")}));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  std::string Common() const {
    return R"(\"host\":\"host#1\",\"src_type\":\"File\",\"src_name\":\"/var/log/app.log\",)";
  }
};

TEST_F(EventHubTest, MessagesAndTheirRecords) {
  auto p = Make();
  auto pattern = Line("user *");
  pattern.Tags["pattern_count"] = "3";
  auto cluster = Group("cluster_pattern", "p",
                       {pattern, Line("no count"), [] {
                          auto o = Line("bad");
                          o.Tags["pattern_count"] = "x";
                          return o;
                        }()});
  cluster->Attributes->LogPattern = "user *";
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("log", "n", {Line("a<b")}), cluster, Group("fqac", "c", {Line("no capture")}),
             Group("cpu", "m", {Metric(0), Metric(std::numeric_limits<double>::infinity())})},
            Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.header.Get("Content-Type"), "application/vnd.microsoft.servicebus.json");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer tok");
  const std::string ts = R"({\"timestamp\":\"2024-01-02T03:04:05.678Z\",)";
  const std::string conf = R"(\"config_id\":\")" + output::PublicConfigID("cfg-1") + R"(\")";
  EXPECT_EQ(req.body,
            R"([{"Body":")" + ts + R"(\"type\":\"log\",\"message\":\"a\\u003cb\",)" + Common() +
                R"(\"name\":\"n\",)" + conf + R"(}"},)" + R"({"Body":")" + ts +
                R"(\"type\":\"cluster_pattern\",\"message\":\"user *\",\"pattern_name\":\"user *\",)"
                R"(\"pattern_count\":3,)" +
                Common() + R"(\"name\":\"p\",)" + conf + R"(}"},)" + R"({"Body":")" + ts +
                R"(\"type\":\"metric\",\"metric_name\":\"m\",\"metric_value\":0,)" + Common() +
                conf + R"(}"}])");
  bool warned = false;
  for (const auto& l : r.run.log.Lines()) {
    warned |= l.find("cannot marshal payload to str in eventhub pusher") != std::string::npos;
  }
  EXPECT_TRUE(warned) << "the infinite metric alone is dropped, with a warning";
}

TEST_F(EventHubTest, AlertCarriesItsPlaceAndStoppedRefuses) {
  auto p = Make();
  model::AlertRecord a;
  a.FQAC = "cap";
  a.MetricName = "errors";
  a.Timestamp = 1'704'164'645'678;
  a.ThresholdDescription = "errors > 5";
  a.App = "web";
  a.Region = "eu";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  EXPECT_EQ(r.server.Body(0),
            R"([{"Body":"{\"timestamp\":\"2024-01-02T03:04:05.678Z\",\"type\":\"alert\",)"
            R"(\"message\":\"errors \\u003e 5\",\"metric_name\":\"errors\",\"fqac_id\":\"cap\",)"
            R"(\"host\":\"host#1\",\"app\":\"web\",\"region\":\"eu\",\"config_id\":\")" +
                output::PublicConfigID("cfg-1") + R"(\"}"}])");
  ASSERT_TRUE(p->Stop(Background()));
  auto refused = p->BatchPush(Batch({Group("log", "n", {Line("a")})}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "EventHub-Pusher:e is not running so cannot process BatchPush");
}

}  // namespace
}  // namespace fq::destinations::eventhub
