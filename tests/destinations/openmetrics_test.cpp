/*
 * Checks the text body that the OpenMetrics pusher posts, first byte for byte against a local
 * receiver and then by giving it to parsers from other projects. Covered builds one batch with the
 * difficult samples, which both of these tests push, so the expected text and the parsers' output
 * describe the same data. The remaining checks are about input that must cause no request,
 * templates that fail at construction and pushes after a stop.
 */
#include "fq/destinations/openmetrics/openmetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "destinations/metric_support.h"
#include "support/peers.h"
#include "support/started.h"
#include "support/temp_dir.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;

struct OpenMetricsTest : ::testing::Test {
  TestRun r;
  // Takes the settings by value and overwrites the endpoint, so callers fill in only what their
  // test is about.
  std::shared_ptr<openmetrics::Pusher> Make(openmetrics::Settings s,
                                            std::string_view features = "metric,alert,health") {
    s.Endpoint = r.server.URL("/ingest");
    auto p = test::Started(openmetrics::NewPusher(r.view, FeaturesOf(features), "om", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

// The batch of every case the exposition must carry.
model::Observations Covered() {
  auto plain = Metric(1);
  auto labelled = Metric(3);
  labelled.Tags["code"] = "200";
  // The same label is also set as a custom tag by the tests, which shows that the sample's own tag
  // wins.
  labelled.Tags["env"] = "from-tag";
  auto escaped = Metric(0.5);
  // Holds the three characters that must be escaped in a label value: quote, backslash and line
  // feed.
  escaped.Tags["path"] = "a\"b\\c\nd";
  auto nan = Metric(std::nan(""));
  // The samples in this group share a name, so each needs labels of its own to be a separate
  // series.
  nan.Tags["k"] = "nan";
  auto inf = Metric(std::numeric_limits<double>::infinity());
  inf.Tags["k"] = "inf";
  auto minus_inf = Metric(-std::numeric_limits<double>::infinity());
  minus_inf.Tags["k"] = "-inf";
  return Batch({Group("metric", "up", {plain}), Group("metric", "http.requests", {labelled}),
                Group("metric", "odd", {escaped, nan, inf, minus_inf}),
                Group("log", "lines", {Line("not a metric")})},
               Sync());
}

TEST_F(OpenMetricsTest, BodyLinesAndEndMarker) {
  openmetrics::Settings s;
  s.CustomTags["env"] = "{{ .Tag }}";
  auto p = Make(s);
  ASSERT_TRUE(p->BatchPush(Covered()));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/ingest");
  EXPECT_FALSE(req.header.Has("Content-Type")) << "no header is set";
  // Labels are sorted by name and the dot in http.requests becomes an underscore. The log line
  // leaves no trace, and the body ends right after the marker with no line feed.
  EXPECT_EQ(req.body,
            "up{env=\"test-tag\"} 1.000000\n"
            "http_requests{code=\"200\",env=\"from-tag\"} 3.000000\n"
            "odd{env=\"test-tag\",path=\"a\\\"b\\\\c\\nd\"} 0.500000\n"
            "odd{env=\"test-tag\",k=\"nan\"} NaN\n"
            "odd{env=\"test-tag\",k=\"inf\"} +Inf\n"
            "odd{env=\"test-tag\",k=\"-inf\"} -Inf\n"
            "# EOF");

  // With no custom tags and no tags on the sample, the braces are still written, but empty.
  auto bare = Make({});
  ASSERT_TRUE(bare->BatchPush(Batch({Group("metric", "up", {Metric(1)})}, Sync())));
  EXPECT_EQ(r.server.Body(1), "up{} 1.000000\n# EOF");
  // Logs, alerts and unhealthy entries are accepted without error although this format has no
  // place for them. The count stays at the two earlier metric posts.
  EXPECT_TRUE(bare->BatchPush(Batch({Group("log", "l", {Line("x")})}, Sync())));
  model::AlertRecord a;
  EXPECT_TRUE(bare->SaveAlert(a, {}));
  model::HealthEntry nok;
  nok.Status = "nok";
  EXPECT_TRUE(bare->SaveHealth(Background(), {nok}));
  EXPECT_EQ(r.server.Count(), 2u);

  ASSERT_TRUE(bare->Stop(Background()));
  auto after = bare->BatchPush(Batch({Group("metric", "up", {Metric(1)})}, Sync()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "OpenMetrics-Pusher:om is not running so cannot process BatchPush");
}

TEST_F(OpenMetricsTest, AnEmptyBodySendsNothingAndTemplatesFailConstruction) {
  auto p = Make({});
  // Calls the two steps of a push directly: sending no lines succeeds without a request, and
  // converting a batch without metrics gives an empty result, not an error.
  EXPECT_TRUE(p->Send(Background(), openmetrics::Lines{}).ok());
  auto none = p->Convert(Batch({Group("log", "l", {Line("x")})}, Sync()), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(r.server.Count(), 0u);

  openmetrics::Settings s;
  // The template is not closed, so the mistake is reported when the pusher is built and not at the
  // first push.
  s.CustomTags["x"] = "{{ .Tag ";
  auto bad = test::Started(openmetrics::NewPusher(r.view, FeaturesOf("metric"), "om", s));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("failed to craft OpenMetrics pusher custom tag templates"));
}

// The body as posted is read back by independent parsers: python3-prometheus-client's
// OpenMetrics parser (Debian's python3) and promtool.
TEST_F(OpenMetricsTest, ParsersAcceptTheBody) {
  // The search only tells whether a python3 exists. The one run is at the fixed path, since the
  // client library belongs to the system's Python.
  const std::string python = test::FindProgram("python3").empty() ? "" : "/usr/bin/python3";
  const bool has_client =
      !python.empty() &&
      test::RunShell(python + " -c 'import prometheus_client.openmetrics.parser'").exit_code == 0;
  FQ_REQUIRE_PEER(std::string(has_client ? "yes" : ""), "python3-prometheus-client");
  const std::string promtool = test::FindProgram("promtool");
  FQ_REQUIRE_PEER(promtool, "promtool");

  openmetrics::Settings s;
  s.CustomTags["env"] = "{{ .Tag }}";
  auto p = Make(s);
  ASSERT_TRUE(p->BatchPush(Covered()));
  ASSERT_EQ(r.server.Count(), 1u);
  test::TempDir dir("openmetrics");
  const std::string body_path = (dir.path() / "body.txt").string();
  {
    // Written in binary so that the bytes stay as posted. The block closes the stream, which
    // flushes it before the parser opens the file.
    std::ofstream out(body_path, std::ios::binary);
    out << r.server.Body(0);
  }
  // Sorted labels and repr make the printed text independent of dictionary order and keep special
  // characters visible.
  const std::string script = R"(
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
for f in text_string_to_metric_families(text):
    for s in f.samples:
        print(s.name, sorted(s.labels.items()), repr(s.value))
)";
  const std::string script_path = (dir.path() / "parse.py").string();
  {
    std::ofstream out(script_path);
    out << script;
  }
  auto parsed = test::RunShell(python + " " + script_path + " " + body_path);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  // The path label is shown in Python's notation: its doubled backslash and written-out line feed
  // are repr's, so the parser got back the original characters.
  EXPECT_EQ(parsed.output,
            "up [('env', 'test-tag')] 1.0\n"
            "http_requests [('code', '200'), ('env', 'from-tag')] 3.0\n"
            "odd [('env', 'test-tag'), ('path', 'a\"b\\\\c\\nd')] 0.5\n"
            "odd [('env', 'test-tag'), ('k', 'nan')] nan\n"
            "odd [('env', 'test-tag'), ('k', 'inf')] inf\n"
            "odd [('env', 'test-tag'), ('k', '-inf')] -inf\n");

  // promtool reads the classic text format: the body with a final line feed.
  {
    // Appends to the same file, so promtool reads the posted bytes plus this one line feed.
    std::ofstream out(body_path, std::ios::binary | std::ios::app);
    out << "\n";
  }
  auto checked = test::RunShell(promtool + " check metrics < " + body_path);
  // The exit code is not checked, because promtool also reports style findings such as missing
  // help texts, which this body does not have. Only words that point to a reading error count.
  EXPECT_THAT(checked.output, ::testing::Not(HasSubstr("error while linting")));
  EXPECT_THAT(checked.output, ::testing::Not(HasSubstr("parse")));
}

}  // namespace
}  // namespace fq::destinations
