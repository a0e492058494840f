/*
 * Checks the SignalFx output from two sides: the free functions that build an endpoint and vet
 * dimensions, and a started pusher whose requests land on a local test server. The fixture owns
 * one TestRun, so pushers made within a test share its server and its request count. A BatchPush
 * with Sync() can be checked on the server as soon as it returns, while the alert test waits with
 * WaitFor before it reads a request.
 */
#include "fq/destinations/signalfx/signalfx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/metric_support.h"
#include "fq/base/format.h"
#include "support/started.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SignalFxRules, EndpointsNamesAndDimensions) {
  struct EndpointCase {
    std::string base, want;
  };
  // The path is cleaned as the segment is appended: "/a//b/../v2" folds to "/a/v2", and the query
  // stays behind the new last segment. A base without a scheme is joined in the same way.
  const EndpointCase endpoints[] = {
      {"https://ingest.example/api/", "https://ingest.example/api/datapoint"},
      {"https://ingest.example", "https://ingest.example/datapoint"},
      {"https://ingest.example/a//b/../v2?x=1", "https://ingest.example/a/v2/datapoint?x=1"},
      {"ingest.example/api", "ingest.example/api/datapoint"},
  };
  for (const auto& c : endpoints) {
    auto got = signalfx::GetEndpoint(c.base, "datapoint");
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want);
  }
  signalfx::Dimensions d = {{"com.amazonaws.ecs.cluster", "c"}, {"k8s pod", "p"}};
  // The map is changed in place: dots and spaces in a name become underscores, while the values
  // keep their new keys.
  signalfx::FilterDimensionNames(d);
  EXPECT_EQ(d.count("com_amazonaws_ecs_cluster"), 1u);
  EXPECT_EQ(d.count("k8s_pod"), 1u);

  struct Case {
    std::string name, value, error;
  };
  // An empty error means the dimension must be accepted. Both limits are inclusive: a name of 128
  // and a value of 256 characters pass, and one character more is refused.
  const Case cases[] = {
      {"ok_name", "v", ""},
      {"sf_metric", "v",
       "only allowed to start with one of these prefixes [sf_ aws_ gcp_ azure_] for sf_metric"},
      {"aws_region", "v", "prefixes [sf_ aws_ gcp_ azure_] for aws_region"},
      {"_private", "v", "only allowed to start with a letter for _private"},
      {"1abc", "v", "only allowed to start with a letter for 1abc"},
      {std::string(128, 'n'), std::string(256, 'v'), ""},
      {std::string(129, 'n'), "v",
       "exceeded name maxLength for " + std::string(129, 'n') + " length 129 maxLength 128"},
      {"n", std::string(257, 'v'),
       "exceeded value maxLength for " + std::string(257, 'v') + " length 257 maxLength 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    auto checked = signalfx::CheckDimensions({{c.name, c.value}});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().message(), HasSubstr(c.error));
    }
  }
}

struct SignalFxTest : ::testing::Test {
  TestRun r;
  // A pusher that fails to start is recorded as a test failure and comes back as nullptr. The base
  // path ends in a slash, which must not be doubled in "/v2/datapoint".
  std::shared_ptr<signalfx::Pusher> Make(std::string_view features) {
    signalfx::Settings s;
    s.Endpoint = r.server.URL("/v2/");
    s.Token = "sf-token";
    auto p = test::Started(signalfx::NewPusher(r.view, FeaturesOf(features), "sfx", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(SignalFxTest, ASendKeepsToItsContext) {
  auto p = Make("metric");
  ExpectSendsKeepToTheirContext(*p, Batch({Group("metric", "cpu", {Metric(1)})}), r.server);
}

TEST_F(SignalFxTest, DatapointsAsCounters) {
  auto p = Make("metric");
  auto m = Metric(2.5);
  m.Tags["k8s.pod"] = "web";
  // The pusher's own host wins over a tag of the same name, so the body below shows "host#1" and
  // not this value.
  m.Tags["host"] = "overwritten";
  auto bad = Metric(1);
  bad.Tags["sf_metric"] = "x";
  // Of the four observations only m reaches the server. The reserved name turns the result into an
  // error without holding m back, the infinite value is counted by NonFiniteDropped, and the log
  // line is not sent because the pusher was made for metrics alone.
  auto result = p->BatchPush(
      Batch({Group("metric", "cpu", {m, bad, Metric(INFINITY)}), Group("log", "l", {Line("x")})},
            Sync()));
  ASSERT_FALSE(result) << "the datapoint with a reserved name is refused";
  EXPECT_THAT(result.error().message(), HasSubstr("for sf_metric"));
  EXPECT_EQ(p->NonFiniteDropped(), 1);
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.path, "/v2/datapoint");
  EXPECT_EQ(req.header.Get("X-SF-TOKEN"), "sf-token");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"counter":[{"metric":"brim.cpu","dimensions":{"env":"test-tag","host":"host#1",)"
            R"("k8s_pod":"web","source":"/var/log/app.log","sourceType":"File"},"value":2.5}]})");
}

TEST_F(SignalFxTest, AlertEventsAndTheirLink) {
  auto p = Make("metric,alert");
  model::AlertRecord a;
  a.MetricName = "errors";
  a.SourceType = "ECS";
  a.SourceName = "s";
  a.Timestamp = 1'709'647'629'123;
  // The record is refused as it stands and accepted once the FQAC and the container tags below are
  // filled in.
  EXPECT_FALSE(p->SaveAlert(a, {}));
  a.FQAC = "cap1";
  a.CustomSourceTags.DockerContainerName = "docker-c";
  // With both container names set, the ECS one is expected as containerName.
  a.CustomSourceTags.ECSContainerName = "ecs-c";
  a.CustomSourceTags.ECSCluster = "prod";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  auto req = r.server.Request(0);
  EXPECT_EQ(req.path, "/v2/event");
  EXPECT_THAT(req.body, HasSubstr(R"("eventType":"alert")"));
  EXPECT_THAT(req.body, HasSubstr(R"("containerName":"ecs-c")"));
  EXPECT_THAT(req.body, HasSubstr(R"("com_amazonaws_ecs_cluster":"prod")"));
  EXPECT_THAT(req.body, HasSubstr(R"("timestamp":1709647629123)"));
  EXPECT_THAT(req.body, HasSubstr("investigation?fqac=cap1\\u0026tag=test-tag\\u0026host=host%231"
                                  "\\u0026timestamp=2024-03-05T14%3A07%3A09.123Z"));

  // A link past the value limit drops that dimension only.
  a.FQAC = std::string(250, 'c');
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(2));
  EXPECT_THAT(r.server.Body(1), Not(HasSubstr("Fern-Quill-Drilldown")));
  EXPECT_THAT(r.server.Body(1), HasSubstr(R"("fqac":")" + a.FQAC));

  // Without the alert feature SaveAlert still reports success but sends nothing, so the count
  // stays at the two earlier requests.
  auto off = Make("metric");
  EXPECT_TRUE(off->SaveAlert(a, {}));
  EXPECT_EQ(r.server.Count(), 2u);
}

}  // namespace
}  // namespace fq::destinations
