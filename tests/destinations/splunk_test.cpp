/*
 * Checks the Splunk pusher against a local test server: the bodies, headers and queries of both
 * collector modes, which source wins for an event's fields, how refusals are reported, and how
 * lost lines are counted. The endpoint's path decides the mode, which raw() reports. A BatchPush
 * with Sync() returns the outcome of its sends, while SaveAlert can return before its request is
 * made, so tests wait for its effect with WaitFor or Eventually.
 */
#include "fq/destinations/splunk/splunk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "destinations/destination_support.h"
#include "fq/runtime/user_error.h"
#include "support/eventually.h"

namespace fq::destinations::splunk {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;

struct SplunkTest : ::testing::Test {
  TestRun r;
  // A pusher that fails to start is recorded as a test failure and comes back as nullptr. With the
  // index left empty, events are sent with "main".
  std::shared_ptr<Pusher> Make(std::string path, std::string index = "") {
    Settings s;
    s.Endpoint = r.server.URL(path);
    s.Token = "hec-token";
    s.Index = index;
    auto p = test::Started(NewPusher(r.view, FeaturesOf("log,metric,alert"), "sp", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST_F(SplunkTest, JSONModeEvents) {
  auto p = Make("/services/collector/event");
  EXPECT_FALSE(p->raw());
  auto counted = Line("a&b");
  // The count ends up in two places: appended to the event text as " [7]" and kept as a field.
  counted.Tags["pattern_count"] = "7";
  // An observation with time 0 gets no "time" key at all, rather than a time of zero.
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {counted, Line("no time", 0)}),
                                  Group("cpu", "m", {Metric(1.5)})},
                                 Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.header.Get("Authorization"), "Splunk hec-token");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"sourcetype":"File","source":"n|-","host":"host#1","index":"main",)"
            R"("event":"a\u0026b [7]","fields":{"pattern_count":"7"},"time":"1704164645.678"})"
            "\n"
            R"({"sourcetype":"File","source":"n|-","host":"host#1","index":"main","event":"no time"})"
            "\n"
            R"({"sourcetype":"File","source":"m|-","host":"host#1","index":"main",)"
            R"("event":"1.500000","time":"1704164645.678"})"
            "\n");
}

TEST_F(SplunkTest, FieldsTakeTheTagsOverTheGroupOverTheTemplates) {
  Settings s;
  s.Endpoint = r.server.URL("/services/collector/event");
  s.Token = "hec-token";
  // "shared" is set at all three levels and must end as the observation's tag, "group_wins" at two
  // and must end as the group's value. "t_only" shows that a template is expanded: {{ .Tag }}
  // gives "test-tag".
  s.CustomTags = {{"t_only", "{{ .Tag }}"}, {"shared", "from-template"}, {"group_wins", "tmpl"}};
  auto p = test::Started(NewPusher(r.view, FeaturesOf("log"), "sp", s));
  ASSERT_TRUE(p) << p.error().message();
  auto g = Group("log", "n", {});
  g->Attributes->CustomTags = {{"group_wins", "group"}, {"shared", "group"}, {"g_only", "g"}};
  auto o = Line("x");
  o.Tags = {{"shared", "tag"}, {"o_only", "o"}};
  // The group is created empty and filled here, because the helper's line needs its tags replaced
  // first.
  g->Observations = {std::make_shared<model::Observation>(o)};
  ASSERT_TRUE((*p)->BatchPush(Batch({g}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  EXPECT_THAT(r.server.Request(0).body,
              HasSubstr(R"("fields":{"g_only":"g","group_wins":"group","o_only":"o",)"
                        R"("shared":"tag","t_only":"test-tag"})"));
}

TEST_F(SplunkTest, RawModeGroupsBySourceAndSourceType) {
  auto p = Make("/services/collector/raw", "idx");
  ASSERT_TRUE(p->raw());
  // Lines of one source are joined into one request. "b\n" keeps its single newline and "a" gains
  // one.
  auto a = Group("log", "n", {Line("a"), Line("b\n")});
  // The source is built by joining this name and "-" with "|", so "x||y" gives "x||y|-". Extra
  // separators must neither break the grouping nor change the name that is sent.
  auto weird = Group("log", "x||y", {Line("c")});
  ASSERT_TRUE(p->BatchPush(Batch({a, weird}, Sync()))) << "a name with the separator is no fault";
  ASSERT_EQ(r.server.Count(), 2u);
  std::map<std::string, net::ServerRequest> by_body;
  for (const auto& req : r.server.Requests()) by_body[req.body] = req;
  ASSERT_TRUE(by_body.contains("a\nb\n"));
  ASSERT_TRUE(by_body.contains("c\n"));
  // Raw mode carries the metadata in the query, with "#" as %23 and "|" as %7C, because the body
  // holds nothing but the lines.
  EXPECT_EQ(by_body["a\nb\n"].query, "host=host%231&index=idx&source=n%7C-&sourcetype=File");
  EXPECT_FALSE(by_body["a\nb\n"].header.Has("Content-Type"));
  EXPECT_EQ(by_body["c\n"].query, "host=host%231&index=idx&source=x%7C%7Cy%7C-&sourcetype=File");
}

TEST_F(SplunkTest, AnswersAreTranslated) {
  auto p = Make("/services/collector/event");
  // When the collector answers with JSON, its "text" is what the user gets to read, attached to
  // the error as a UserErrorDetail.
  r.server.ScriptAnswers({{400, R"({"text":"Invalid token","code":4})", {}}});
  auto failed = p->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync()));
  ASSERT_FALSE(failed);
  const auto* user = failed.error().Find<runtime::UserErrorDetail>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->user()->Message(), "Invalid token");

  auto raw = Make("/services/collector/raw");
  // An answer that is not JSON is quoted together with its status code instead. The message must
  // not contain the token.
  r.server.ScriptAnswers({{400, "nope", {}}});
  auto raw_failed = raw->BatchPush(Batch({Group("log", "n", {Line("a")})}, Sync()));
  ASSERT_FALSE(raw_failed);
  EXPECT_THAT(raw_failed.error().message(),
              HasSubstr("failed to submit raw data to splunk, err: splunk returned unexpected "
                        "status code: 400 response: nope"));
  EXPECT_THAT(raw_failed.error().message(), ::testing::Not(HasSubstr("hec-token")));
}

// What a request stands for by data type adds up to what its send counts as sent, and a
// refused request loses exactly those lines, in either collector mode.
TEST_F(SplunkTest, EventsAreTheLinesSentOrDroppedByDataType) {
  for (std::string path : {"/services/collector/event", "/services/collector/raw"}) {
    SCOPED_TRACE(path);
    // Each mode gets its own run, because the 400 scripted below repeats for the rest of that
    // server's life and would fail the next mode's sends.
    TestRun run;
    Settings s;
    s.Endpoint = run.server.URL(path);
    s.Token = "hec-token";
    auto made = test::Started(NewPusher(run.view, FeaturesOf("log,metric,alert"), "sp", s));
    ASSERT_TRUE(made) << made.error().message();
    auto& p = **made;
    // Lines are counted by the type of the observation and not of its group: this "log" group
    // holds one log line and one metric, which makes three log lines and one metric for the whole
    // batch.
    auto cpu = Group("log", "cpu", {Line("a"), Metric(2)});
    const auto batch = Batch({Group("log", "n", {Line("b"), Line("c")}), cpu}, Sync());
    auto converted = p.Convert(batch, batch.PushOptions);
    ASSERT_TRUE(converted);
    std::map<std::string, int64_t> lines;
    // However Convert divides the batch into requests, each request's counts must add up to the
    // NumLines of its send, and all of them together to the batch.
    for (auto& c : *converted) {
      int64_t total = 0;
      for (const auto& [type, n] : c.Lines) {
        lines[type] += n;
        total += n;
      }
      // Send is called directly with a converted payload. These sends succeed, so they add nothing
      // to the dropped lines compared below.
      auto sent = p.Send(Background(), c.Payload);
      ASSERT_TRUE(sent.ok());
      ASSERT_TRUE(sent.stats);
      EXPECT_EQ(sent.stats->NumLines, total);
    }
    EXPECT_EQ(lines, (std::map<std::string, int64_t>{{"log", 3}, {"metric", 1}}));

    // From here on the server refuses everything. The same batch now has to be counted as dropped
    // with the same numbers per type that Convert gave.
    run.server.Script({400}, test::HttpReceiver::Then::kRepeatLast);
    ASSERT_FALSE(p.BatchPush(batch));
    EXPECT_EQ(p.streamer()->DroppedLines(), lines) << "not one line per request";
    model::AlertRecord a;
    a.FQAC = "cap";
    ASSERT_TRUE(p.SaveAlert(a, {}));
    // An alert counts as one line of its own type. Its send runs apart from SaveAlert, so the
    // count is polled until it matches.
    lines["alert"] = 1;
    EXPECT_TRUE(test::Eventually([&] { return p.streamer()->DroppedLines() == lines; }));
    ASSERT_TRUE(p.Stop(Background()));
  }
}

// A collector URL no request can be made of fails each mode's send before anything is sent, with
// the mode's text, and is neither tried again nor kept.
TEST_F(SplunkTest, ACollectorURLNoRequestCanBeMadeOf) {
  const struct {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"http://hec.example:88o8/services/collector/event", "splunk make request err: parse "},
      {"http://hec.example:88o8/services/collector/raw",
       "failed to construct request, err: parse "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Settings s;
    s.Endpoint = c.endpoint;
    s.Token = "hec-token";
    auto p = test::Started(NewPusher(r.view, FeaturesOf("log,alert"), "sp", s));
    ASSERT_TRUE(p) << p.error().message();
    auto failed = (*p)->BatchPush(Batch({Group("log", "n", {Line("x")})}, Sync()));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), HasSubstr(c.error));
    EXPECT_THAT(failed.error().message(), HasSubstr("invalid port"));
    // The line is counted as dropped even though no request was ever made for it.
    EXPECT_EQ((*p)->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{"log", 1}}));
  }
  EXPECT_EQ(r.server.Count(), 0u);
}

TEST_F(SplunkTest, AlertsAndConstruction) {
  auto p = Make("/services/collector/event");
  model::AlertRecord a;
  a.FQAC = "cap";
  a.MetricName = "errors";
  a.Tag = "t";
  ASSERT_TRUE(p->SaveAlert(a, {}));
  ASSERT_TRUE(r.server.WaitFor(1));
  // The alert's Tag becomes the source, and the event text lists just the two fields that were
  // filled in. Without a timestamp there is no "time" key.
  EXPECT_EQ(r.server.Body(0),
            R"({"source":"t","host":"host#1","index":"main","event":"FQAC:cap,MetricName:errors"})"
            "\n");
  Settings s;
  s.Endpoint = r.server.URL();
  model::TLS tls;
  tls.CRTFile = "/nonexistent/crt.pem";
  tls.KeyFile = "/nonexistent/key.pem";
  s.TLS = tls;
  // TLS settings that do not load are logged; the pusher runs on the default TLS settings.
  auto fallback = test::Started(NewPusher(r.view, FeaturesOf("log,alert"), "sp", s));
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_TRUE(r.run.log.Has("invalid tls config"));
  EXPECT_TRUE(r.run.log.Has("using default conf"));
  ASSERT_TRUE((*fallback)->SaveAlert(a, {}));
  // The count includes the first pusher's alert, as both send to the same server.
  EXPECT_TRUE(r.server.WaitFor(2));
  // EventTime takes nanoseconds and gives seconds with three decimals: 1'000'000'001 becomes
  // "1.000", the last nanosecond being lost. Zero stands for no time and gives an empty text.
  EXPECT_EQ(EventTime(0), "");
  EXPECT_EQ(EventTime(1'000'000'001), "1.000");
}

}  // namespace
}  // namespace fq::destinations::splunk
