/*
 * Drives the Sumo Logic pusher against a test HTTP receiver and reads back what arrived: the name
 * and field headers, the bodies, and what is left to send after a refusal. Lines and metrics are
 * put into groups and pushed with BatchPush; where the outcome of single parts matters, the same
 * path is taken in two steps, Convert and then Send. Pushers made within one test share the
 * fixture's receiver, so request counts and indexes run on from one to the next. When one push
 * makes several requests, they are looked up by body, not by order of arrival.
 */
#include "fq/destinations/sumologic/sumologic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/destination_support.h"
#include "fq/output/config_id.h"

namespace fq::destinations::sumologic {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SumoHeader, FieldsSortedCommasAndEmpties) {
  EXPECT_EQ(GenerateCustomTagHeader({{"b", "2"}, {"a", "1"}}), "a=1,b=2");
  // A comma separates fields, so one inside a value goes out as "#"; a field with an empty value
  // is left out altogether.
  EXPECT_EQ(GenerateCustomTagHeader({{"k", "x,y"}, {"empty", ""}}), "k=x#y");
  EXPECT_EQ(GenerateCustomTagHeader({}), "");
  // The texts' order, not the keys': a key that starts a longer one whose next byte sorts
  // before "=" comes after it.
  EXPECT_EQ(GenerateCustomTagHeader({{"a", "1"}, {"a+b", "2"}, {"ab", "3"}}), "a+b=2,a=1,ab=3");
  // Compared as texts, "a==y" and "a=z" first differ at their third byte, where "=" sorts before
  // "z", so the longer key comes first although "a" is the smaller key.
  EXPECT_EQ(GenerateCustomTagHeader({{"a", "z"}, {"a=", "y"}}), "a==y,a=z");
  // "_" sorts after "=", so here the order of the texts agrees with that of the keys.
  EXPECT_EQ(GenerateCustomTagHeader({{"a", "1"}, {"a-b", ""}, {"a_b", "2"}}), "a=1,a_b=2");
}

// gtest builds a new fixture for each test, so receiver counts start afresh there and scripted
// answers do not leak from one test into another.
struct SumoTest : ::testing::Test {
  TestRun r;
  std::shared_ptr<Pusher> Make(bool json,
                               std::string_view features = "log,metric,cluster_pattern,alert") {
    Settings s;
    // FailuresHideTheEndpointCode searches the log for the last path segment; change it in both
    // places or that check passes without testing anything.
    s.Endpoint = r.server.URL("/receiver/v1/http/secret-code");
    s.SendAsJSON = json;
    auto p = test::Started(NewPusher(r.view, FeaturesOf(features), "s", s));
    // EXPECT and a null return, because gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(SumoTest, HeaderShapeJoinsLinesByNameAndFields) {
  auto p = Make(false);
  auto other_fields = Line("d");
  other_fields.Tags["team"] = "x,y";
  auto pattern = Line("user *");
  pattern.Tags["pattern_count"] = "7";
  // Seven items make four requests: "a", "b" and "c" share name and fields and are joined, while
  // "d" has a tag of its own and goes alone. In the joined body each line ends in one newline, and
  // the one "b\n" already has is not doubled; the lone "d" gets none.
  ASSERT_TRUE(p->BatchPush(
      Batch({Group("log", "n", {Line("a"), Line("b\n"), Line("c"), other_fields}),
             Group("cluster_pattern", "p", {pattern}), Group("cpu", "m", {Metric(1.5)})},
            Sync())));
  ASSERT_EQ(r.server.Count(), 4u);
  std::map<std::string, net::ServerRequest> by_body;
  for (const auto& req : r.server.Requests()) by_body[req.body] = req;
  ASSERT_TRUE(by_body.contains("a\nb\nc\n"));
  ASSERT_TRUE(by_body.contains("d"));
  ASSERT_TRUE(by_body.contains("user * [7]"));
  ASSERT_TRUE(by_body.contains("1.500000"));
  // operator[] would insert an empty request for a missing body, so the contains checks above have
  // to come first.
  const auto& joined = by_body["a\nb\nc\n"];
  EXPECT_EQ(joined.path, "/receiver/v1/http/secret-code");
  EXPECT_EQ(joined.header.Get("X-Sumo-Name"), "n|-");
  EXPECT_FALSE(joined.header.Has("Content-Type"));
  EXPECT_THAT(by_body["d"].header.Get("X-Sumo-Fields"), HasSubstr("team=x#y"));
  EXPECT_NE(by_body["d"].header.Get("X-Sumo-Fields"), joined.header.Get("X-Sumo-Fields"));
  EXPECT_THAT(by_body["user * [7]"].header.Get("X-Sumo-Fields"),
              HasSubstr("cluster_count=7,cluster_pattern=user *"));
  EXPECT_THAT(by_body["1.500000"].header.Get("X-Sumo-Fields"), HasSubstr("mvalue=1.500000"));
}

// Every request of a header-shape batch, byte for byte: name, field header and body.
TEST_F(SumoTest, HeaderShapeRequestsAsSent) {
  // cluster_sample is not among Make's default features, so the list is given here.
  auto p = Make(false, "log,cluster_pattern,cluster_sample");
  auto tagged = Line("user=\"a\" <b>");
  tagged.Tags = {{"env", "prod"}, {"zone", "eu,1"}, {"empty", ""}};
  auto same = Line("second line\n");
  // Equal tags give an equal field header, which is what lets this line share a body with the one
  // before.
  same.Tags = tagged.Tags;
  auto other = Line("other fields");
  other.Tags = {{"env", "dev"}};
  auto counted = Line("user * logged in");
  // For a pattern, cluster_pattern is the line's own text, and a "pattern" tag goes out only under
  // its own name. For the sample below, cluster_pattern is taken from that tag instead.
  counted.Tags = {{"pattern_count", "12"}, {"pattern", "ignored for patterns"}};
  auto sample = Line("a sample");
  sample.Tags = {{"pattern_count", "3"}, {"pattern", "user *"}};
  auto g = Group("log", "n", {tagged, same, other});
  // "env" is also a tag of the log lines, whose value wins: the first body carries env=prod and
  // the other env=dev, never group-env.
  g->Attributes->CustomTags = {{"app", "shop"}, {"env", "group-env"}};
  auto patterns = Group("cluster_pattern", "p", {counted});
  auto samples = Group("cluster_sample", "s", {sample});
  ASSERT_TRUE(p->BatchPush(Batch({g, patterns, samples}, Sync())));
  ASSERT_EQ(r.server.Count(), 4u);
  std::map<std::string, std::pair<std::string, std::string>> got;  // body -> name, fields
  for (const auto& req : r.server.Requests()) {
    // Two requests with the same body would overwrite each other in the map and hide a duplicate.
    EXPECT_FALSE(got.contains(req.body)) << req.body;
    got[req.body] = {req.header.Get("X-Sumo-Name"), req.header.Get("X-Sumo-Fields")};
  }
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"user=\"a\" <b>\nsecond line\n", {"n|-", "app=shop,datatype=n,env=prod,host=-,zone=eu#1"}},
      {"other fields", {"n|-", "app=shop,datatype=n,env=dev,host=-"}},
      {"user * logged in [12]",
       {"p|-",
        "cluster_count=12,cluster_pattern=user * logged in,datatype=p,host=-,"
        "pattern=ignored for patterns,pattern_count=12"}},
      {"a sample [3]",
       {"s|-",
        "cluster_count=3,cluster_pattern=user *,datatype=s,host=-,pattern=user *,"
        "pattern_count=3"}},
  };
  EXPECT_EQ(got, want);
}

TEST_F(SumoTest, FieldHeaderTakesTheLaterSourcesForSharedKeys) {
  auto p = Make(false);
  auto g = Group("log", "n", {});
  g->Attributes->Source = "t1|log|h1|File|/var/log/app.log|m|extra";
  // "a+b" here and "a" in the tags of the plain line come from different sources, yet must still
  // be ordered by text: "a+b=1" before "a=2". "zone" is set both here and on the lines.
  g->Attributes->CustomTags = {{"host", "custom-host"}, {"zone", "c1"}, {"a+b", "1"}};
  auto plain = Line("plain");
  plain.Tags = {{"zone", "o1"}, {"metric", "obs-metric"}, {"a", "2"}};
  auto captured = Line("captured");
  captured.Tags = {{"capture_id", "cap-9"}, {"zone", "o2"}};
  g->Observations = {std::make_shared<model::Observation>(plain),
                     std::make_shared<model::Observation>(captured)};
  ASSERT_TRUE(p->BatchPush(Batch({g}, Sync())));
  ASSERT_EQ(r.server.Count(), 2u);
  // What merging the sources into one map, each later one over the earlier, gives.
  auto want = [&](const model::Observation& o) {
    // Assignment, not insert, makes the later source win: for the plain line "zone" is first c1,
    // then o1.
    std::map<std::string, std::string> m = g->ReportNameInTags(o);
    for (const auto& [k, v] : g->Attributes->CustomTags) m[k] = v;
    for (const auto& [k, v] : o.Tags) m[k] = v;
    return GenerateCustomTagHeader(m);
  };
  std::map<std::string, std::string> got;
  for (const auto& req : r.server.Requests()) got[req.body] = req.header.Get("X-Sumo-Fields");
  EXPECT_EQ(got["plain"], want(plain));
  EXPECT_EQ(got["captured"], want(captured));
  // The expected header is built with GenerateCustomTagHeader too, so these literals check the
  // result without relying on it.
  EXPECT_THAT(got["plain"], HasSubstr("zone=o1"));
  EXPECT_THAT(got["captured"], HasSubstr("fqac_id=cap-9"));
}

TEST_F(SumoTest, JSONShapeAndAlerts) {
  auto p = Make(true);
  ASSERT_TRUE(p->BatchPush(Batch({Group("cluster_sample", "n", {Line("a")})}, Sync())))
      << "an empty JSON batch is pushed and sends nothing";
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync())));
  // One request after two pushes: the first push succeeded without sending.
  ASSERT_EQ(r.server.Count(), 1u);
  EXPECT_EQ(r.server.Request(0).header.Get("X-Sumo-Name"), "/var/log/app.log");
  EXPECT_THAT(r.server.Body(0), HasSubstr(R"("message":"a")"));

  model::AlertRecord a;
  a.MetricName = "errors";
  // An alert with only a metric name is refused and leaves no request behind, so the accepted one
  // below is request 1, after the log push at 0.
  EXPECT_FALSE(p->SaveAlert(a, {}));
  a.FQAC = "cap";
  a.ConfigID = "the-api-key";
  auto header_shape = Make(false);
  ASSERT_TRUE(header_shape->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(2));
  auto req = r.server.Request(1);
  // Empty parts keep their place between the bars, so the metric name stays sixth and the FQAC
  // value seventh.
  EXPECT_EQ(req.header.Get("X-Sumo-Name"), "|alert||||errors|cap");
  EXPECT_THAT(req.body, HasSubstr(R"("FQAC":"cap")"));
  EXPECT_THAT(req.body, Not(HasSubstr("the-api-key")));
  EXPECT_THAT(req.body, HasSubstr(output::PublicConfigID("the-api-key")));
}

TEST_F(SumoTest, FailuresHideTheEndpointCode) {
  r.view.output.clock = &SystemClock();
  // The single scripted answer repeats, so each further attempt meets a 500 as well; the push
  // gives up after three requests.
  r.server.ScriptAnswers({{500, "down", {}}}, test::HttpReceiver::Then::kRepeatLast);
  auto p = Make(false);
  auto failed = p->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("sumologic returned unexpected status code: 500"));
  EXPECT_EQ(r.server.Count(), 3u);
  for (const auto& l : r.run.log.Lines()) EXPECT_THAT(l, Not(HasSubstr("secret-code")));
}

// An endpoint no request can be made of fails each shape's send before anything is sent, and
// not again; the shared submit operations of the graph's output refuse it alike.
TEST_F(SumoTest, AnEndpointNoRequestCanBeMadeOfSendsNothing) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    Settings s;
    s.Endpoint = "https://collectors.example:44x/receiver/v1/http/secret-code";
    s.SendAsJSON = json;
    // The pusher is still created and started with this endpoint; the error comes only with the
    // push.
    auto p = test::Started(NewPusher(r.view, FeaturesOf("log,metric"), "s", s));
    ASSERT_TRUE(p) << p.error().message();
    auto failed = (*p)->BatchPush(
        Batch({Group("log", "n", {Line("a")}), Group("metric", "cpu", {Metric(1)})}, Sync()));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr("invalid port \":44x\" after host"));
    EXPECT_THAT(failed.error().message(), Not(HasSubstr("secret-code")));
  }
  EXPECT_EQ(r.server.Count(), 0u);
  // Were it called, the error would read "sent" and the check for "invalid port" below would fail.
  SendFn never = [](const net::Request&) -> Result<void> { return Error("sent"); };
  auto client = net::Client::NewClient({"SL-test"}, net::DefaultClientNoTimeout(), {});
  const auto got = SubmitMetrics(Background(), {{"n", 1.5, {}, "metric"}}, "http://h:x/s", *client,
                                 never, r.run.log);
  ASSERT_TRUE(got.second);
  EXPECT_THAT(got.second->message(), HasSubstr("invalid port"));
  client->Stop();
}

// The bodies and samples of one send go out side by side; when one is refused, only it is left
// to send again, with its lines by data type, and what was taken counts as sent.
TEST_F(SumoTest, ARefusedBodyOrSampleIsTheOnlyOneLeft) {
  auto p = Make(false);
  auto other = Line("c");
  other.Tags["team"] = "x";
  // Both groups split in two: "a" and "b" share a body while "c" has its own tag, and each metric
  // value is a sample of its own.
  const auto batch = Batch({Group("log", "n", {Line("a"), Line("b"), other}),
                            Group("cpu", "m", {Metric(1.5), Metric(2.5)})},
                           Sync());
  auto converted = p->Convert(batch, batch.PushOptions);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 2u);
  EXPECT_EQ(converted->at(0).Lines, (std::map<std::string, int64_t>{{"log", 3}}));
  // A metric's line counts under the metric data set, whatever its group's log type.
  EXPECT_EQ(converted->at(1).Lines, (std::map<std::string, int64_t>{{"metric", 2}}));
  // Each body's lines and each sample by the body it went as.
  const std::map<std::string, std::pair<std::string, int64_t>> lines_of = {
      {"a\nb\n", {"log", 2}},
      {"c", {"log", 1}},
      {"1.500000", {"metric", 1}},
      {"2.500000", {"metric", 1}}};

  for (const auto& c : *converted) {
    const size_t before = r.server.Count();
    // Only one refusal is scripted, so the other part is taken. Either may arrive first, so the
    // refused one is identified by its body and its expected lines are looked up in lines_of.
    r.server.Script({400});  // the first request to arrive, whichever it carries
    output::SendOutcome out = p->Send(Background(), c.Payload);
    ASSERT_FALSE(out.ok());
    ASSERT_EQ(r.server.Count(), before + 2);
    const std::string refused = r.server.Body(before);
    const std::string taken = r.server.Body(before + 1);
    ASSERT_TRUE(lines_of.contains(refused)) << refused;
    const auto& [type, n] = lines_of.at(refused);
    ASSERT_TRUE(out.rest) << "the taken part is not sent again";
    // Lines are counted, not bodies: a refused "a\nb\n" leaves two log lines, a refused "c" one.
    EXPECT_EQ(out.rest_lines, (std::map<std::string, int64_t>{{type, n}}));
    ASSERT_TRUE(out.stats);
    EXPECT_EQ(out.stats->NumLines, 1);  // a report name, or a sample
    // If "c" was refused, the taken body is "a\nb\n", four bytes.
    EXPECT_EQ(out.stats->NumBytes, static_cast<int32_t>(taken.size()));

    // What is left is a payload of the same type, so it can be passed to Send as it is.
    const auto* rest = out.rest->Find<Request>();
    ASSERT_NE(rest, nullptr);
    ASSERT_TRUE(p->Send(Background(), *rest).ok());
    ASSERT_EQ(r.server.Count(), before + 3);
    EXPECT_EQ(r.server.Body(before + 2), refused) << "only the refused part went again";
  }

  // Through the streamer: the refused part's lines alone are dropped.
  const size_t before = r.server.Count();
  r.server.Script({400});
  ASSERT_FALSE(p->BatchPush(batch));
  // Two log bodies and two samples make four requests; a part answered with 400 is not tried
  // again, unlike the 500 above.
  ASSERT_EQ(r.server.Count(), before + 4);
  const auto& [type, n] = lines_of.at(r.server.Body(before));
  // The earlier refusals went through Send directly and not through the streamer, so only this
  // push's loss is counted here.
  EXPECT_EQ(p->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{type, n}}));

  // Every part refused: the whole request is left.
  r.server.Script({400}, test::HttpReceiver::Then::kRepeatLast);
  output::SendOutcome none = p->Send(Background(), converted->at(1).Payload);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(none.rest);
  EXPECT_FALSE(none.stats);
}

}  // namespace
}  // namespace fq::destinations::sumologic
