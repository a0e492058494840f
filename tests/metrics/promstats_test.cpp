/*
 * Drives the metrics service: its port setting, the names made from statistics, the traffic
 * counters and the rule metrics. Start takes a logger and two switches, the first for traffic
 * metrics and the second for rule metrics, and calls that belong to a switched-off half leave a
 * trace line. Because the state is process-wide, the fixture clears the totals before a test and
 * stops the service after it. Results are read in place with Exposition or over HTTP with Scrape,
 * and refusals are found in the captured log. Traffic totals outlive a Stop; rule vectors do not.
 */
#include "fq/metrics/promstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/context.h"
#include "fq/metrics/internal/promstats_testing.h"
#include "fq/net/base_client.h"
#include "peers.h"
#include "support/capture_logger.h"
#include "test_support.h"

namespace fq::metrics::promstats {
namespace {

using fq::test::CaptureLogger;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PromStatsPort, FromTheSetting) {
  struct Case {
    std::string value;
    int port;
    bool logged;
  };
  // Text that does not parse falls back to 8087 with one log line; an empty setting falls back
  // silently, and a leading plus sign is accepted.
  const Case cases[] = {
      {"", 8087, false},  {"9100", 9100, false},   {"abc", 8087, true},
      {"+80", 80, false}, {"70000", 70000, false}, {"91 00", 8087, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CaptureLogger log;
    runtime::Vars vars;
    vars.Set("FQ_PROM_PORT", c.value);
    EXPECT_EQ(GetPromPort(vars, *log.logger), c.port);
    EXPECT_EQ(log.Count("Failed to parse environment variable " + c.value +
                        " as port, err: strconv.Atoi: parsing"),
              c.logged ? 1u : 0u);
  }
}

TEST(PromStatsNames, StatTypesAndMetricNames) {
  struct Case {
    std::string stat;
    std::string override_name;
    std::string type;  // "" when refused
    std::string name;
  };
  // The name is the part after the last bar, and the type is what follows its last dot:
  // a|b|latency.ms.avg gives latency.ms and avg. A name starting with a digit or an underscore
  // yields an empty metric name. Characters such as a dash or a dot become underscores; the two
  // bytes 0xC3 0xBC are one character and so give one underscore.
  const Case cases[] = {
      {"svc|rule-1.count", "", "count", "rule_1_count"},
      {"svc|rule-1.p95", "errors", "p95", "errors_p95"},
      {"a|b|latency.ms.avg", "", "avg", "latency_ms_avg"},
      {"svc|ok_name.sum", "", "sum", "ok_name_sum"},
      {"svc|1abc.count", "", "count", ""},
      {"svc|_x.count", "", "count", ""},
      {"svc|\xC3\xBCnits.avg", "", "avg", "_nits_avg"},
      {"no-bar.max", "", "max", "no_bar_max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    auto t = GetStatType(c.stat);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->stat_type, c.type);
    // An override takes the place of the name but not of the type, so errors becomes errors_p95.
    EXPECT_EQ(GetMetricName(*t, c.override_name), c.name);
  }
  auto bad = GetStatType("svc|nodot");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid metric name: nodot. Metric name format is: \"statPrefix.statType\"");
}

// Fetches the exposition over HTTP from the port bound at the moment of the call, which may change
// with a restart. A failed request or read comes back as text that begins with "error: ", so tests
// can look for that.
std::string Scrape(std::string_view path) {
  auto client = net::DefaultClient(std::chrono::seconds(10));
  auto resp = client->Get(Background(), Sprintf("http://127.0.0.1:%d%s", BoundPort(), path));
  if (!resp) return "error: " + resp.error().message();
  auto body = net::ReadAll(*resp->body);
  return body ? *body : "error: " + body.error().message();
}

// Every test owns the exposition for its duration and leaves it stopped.
class PromStats : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::env::Set("FQ_PROM_PORT", "0");  // a free port
    internal::ResetTrafficForTesting();  // totals that earlier tests in this process left
    std::vector<std::string> all = {"*"};
    // The "Not adding" lines that the tests count are trace output, so tracing has to be on for
    // log_.
    log_.logger->UpdateTraceFiles(all, true);
  }
  void TearDown() override {
    // Stop comes first because it logs through the current logger; the reset then lets go of that
    // logger before the fixture destroys it.
    Stop();
    internal::ResetLoggerForTesting();  // the test's loggers end with it
  }
  CaptureLogger log_;
  // A member and not a local of the one test that uses it: the service still logs to it when
  // TearDown calls Stop.
  CaptureLogger second_;
};

TEST_F(PromStats, TrafficIsCountedOnlyWhileRunningWithInternalMetrics) {
  AddIncomingStats("before-start", 1, 10);
  EXPECT_EQ(log_.Count("Not adding incoming stats"), 0u);  // the default logger got it
  // Running, but with traffic metrics off: each of the five calls below must leave one trace line
  // and no series.
  Start(*log_.logger, false, true);
  AddIncomingStats("disabled", 1, 10);
  AddOutgoingStats("d", "i", "src", "logs", 1, 1, 1, 1);
  AddOutgoingStatus(true, "d", "i");
  IncrementOpenFiles("/f");
  DecrementOpenFiles("/f");
  for (const char* line :
       {"Not adding incoming stats because internal metrics are disabled or prom port is not "
        "started",
        "Not adding outgoing stats because", "Not adding outgoing status because",
        "Not incrementing open files because", "Not decrementing open files because"}) {
    EXPECT_EQ(log_.Count(line), 1u) << line;
  }
  EXPECT_THAT(Exposition(), Not(HasSubstr("disabled")));
  Stop();

  Start(*log_.logger, true, false);
  EXPECT_GT(BoundPort(), 0);
  EXPECT_EQ(log_.Count("Serving metrics in Prometheus format on port :0. "
                       "internalMetricsEnabled: true, ruleMetricsEnabled: false"),
            1u);
  AddIncomingStats("web", 1, 120);
  AddIncomingStats("web", 0, 30);  // an empty item of the graph generation
  // Of the four amounts the first is the lines and the last the raw bytes; they all differ, so a
  // mix-up with either shows in the text.
  AddOutgoingStats("d", "i", "src", "logs", 2, 300, 900, 1000);
  AddOutgoingStatus(true, "d", "i");
  AddOutgoingStatus(false, "d", "i");
  AddOutgoingStatus(false, "d", "i");
  IncrementOpenFiles("/var/log/a.log");
  IncrementOpenFiles("/var/log/b.log");
  // Closing the file sets its series back to 0; it is not removed.
  DecrementOpenFiles("/var/log/b.log");
  const std::string text = Scrape("/any/path");
  EXPECT_THAT(text, HasSubstr("fernquill_incoming_lines_total{logical_source=\"web\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_incoming_bytes_total{logical_source=\"web\"} 150\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_outgoing_lines_total{data_type=\"logs\","
                              "destination=\"d\",integration_name=\"i\",logical_source=\"src\"} "
                              "2\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_outgoing_raw_bytes_total{data_type=\"logs\","
                              "destination=\"d\",integration_name=\"i\",logical_source=\"src\"} "
                              "1000\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_outgoing_success_counts{destination=\"d\","
                              "integration_name=\"i\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_outgoing_failure_counts{destination=\"d\","
                              "integration_name=\"i\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_open_files_total{file_path=\"/var/log/a.log\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_open_files_total{file_path=\"/var/log/b.log\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("# HELP fernquill_outgoing_raw_bytes_total Sum of outgoing bytes\n"));
  EXPECT_EQ(Scrape("/"), text);

  // A restart keeps the traffic totals.
  Stop();
  EXPECT_THAT(Scrape("/"), HasSubstr("error: "));
  AddIncomingStats("web", 5, 5);  // stopped: dropped
  Start(*log_.logger, true, false);
  // The 1 from before the stop and this 1 make 2; had the call made while stopped been counted, it
  // would be 7.
  AddIncomingStats("web", 1, 1);
  EXPECT_THAT(Scrape("/"), HasSubstr("fernquill_incoming_lines_total{logical_source=\"web\"} 2\n"));
}

TEST_F(PromStats, SecondStartOnlyReplacesTheLoggerAndStopAlwaysLogs) {
  Stop();
  EXPECT_EQ(log_.Count("Shut down agent for internal metrics"), 0u);
  Start(*log_.logger, true, false);
  const int port = BoundPort();
  CaptureLogger& second = second_;
  // Start on a running service keeps the port and the switches of the first call and takes only
  // the new logger.
  Start(*second.logger, false, true);
  EXPECT_EQ(BoundPort(), port);
  AddIncomingStats("still-internal", 1, 1);  // the first start's switches hold
  EXPECT_THAT(Exposition(), HasSubstr("still-internal"));
  // The second Stop finds nothing running and still logs, so the line appears twice, in the second
  // logger.
  Stop();
  Stop();
  EXPECT_EQ(second.Count("Shut down agent for internal metrics in Prometheus format on "
                         "port :0"),
            2u);
}

TEST_F(PromStats, RuleMetricsCountersAddGaugesAreSet) {
  Start(*log_.logger, false, true);
  const std::map<std::string, std::string> labels = {{"service", "api"}, {"region", "eu"}};
  // count statistics are counters and add up, 2 + 3 = 5; p95 is a gauge and keeps the last value,
  // 3. The call with the override writes to fernquill_errors_p95 and so leaves that 3 alone.
  AddRuleMetrics({{"svc|rule-1.count", 2}, {"svc|rule-1.p95", 2}}, labels, "");
  AddRuleMetrics({{"svc|rule-1.count", 3}, {"svc|rule-1.p95", 3}}, labels, "");
  AddRuleMetrics({{"svc|rule-1.p95", 7}}, labels, "errors");
  const std::string text = Scrape("/");
  EXPECT_THAT(text, HasSubstr("# TYPE fernquill_rule_1_count counter\n"
                              "fernquill_rule_1_count{region=\"eu\",service=\"api\"} 5\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE fernquill_rule_1_p95 gauge\n"
                              "fernquill_rule_1_p95{region=\"eu\",service=\"api\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_errors_p95{region=\"eu\",service=\"api\"} 7\n"));

  // Bad statistics are skipped one by one; the rest of the call is still added.
  AddRuleMetrics(
      {{"svc|nodot", 1}, {"svc|1abc.count", 1}, {"svc|rule-1.count", 1}, {"svc|rule-1.sum", -4}},
      labels, "");
  // Only rule-1.count of the four is accepted, raising 5 to 6. The others fail on a missing type,
  // a name starting with a digit, and a negative value for a counter.
  EXPECT_EQ(log_.Count("Skipping processing following metric name svc|nodot and val 1.00, "
                       "err: invalid metric name: nodot."),
            1u);
  EXPECT_EQ(log_.Count("Fail to format metric name because of invalid format, original "
                       "metric name: 1abc.count, nameOverride: "),
            1u);
  EXPECT_THAT(Exposition(), HasSubstr("fernquill_rule_1_count{region=\"eu\",service=\"api\"} 6\n"));
  EXPECT_THAT(Exposition(), Not(HasSubstr("fernquill_rule_1_sum")));
  EXPECT_EQ(log_.Count("Skipping negative value -4.00 for counter rule_1_sum"), 1u);

  // Another label set for an existing vector is refused and changes nothing.
  AddRuleMetrics({{"svc|rule-1.count", 10}, {"svc|rule-1.avg", 1}}, {{"service", "api"}}, "");
  EXPECT_EQ(log_.Count("Cannot get counter for counter vector of stat: svc|rule-1.count, "
                       "tags: map[service:api], err: inconsistent label cardinality"),
            1u);
  // Here the number of labels is right, so the check gets as far as the names and reports region
  // as missing.
  AddRuleMetrics({{"svc|rule-1.p95", 1}}, {{"service", "api"}, {"zone", "a"}}, "");
  EXPECT_EQ(log_.Count("Cannot get gauge for gauge vector of stat: svc|rule-1.p95, tags: "
                       "map[service:api zone:a], err: label name \"region\" missing in "
                       "label map."),
            1u);
  EXPECT_THAT(Exposition(), HasSubstr("fernquill_rule_1_count{region=\"eu\",service=\"api\"} 6\n"));

  // A label name the exposition cannot carry: the vector is not made, and is tried again.
  AddRuleMetrics({{"svc|other.max", 1}}, {{"bad-label", "x"}}, "");
  EXPECT_EQ(log_.Count("Fail to register new gauge vector of stat: svc|other.max, "
                       "metricName: other_max and tags: map[bad-label:x], err: failed to "
                       "register following Prometheus vector: other_max"),
            1u);

  const std::string promtool = testing::FindPromtool();
  if (!promtool.empty()) {
    EXPECT_TRUE(testing::PromtoolAccepts(promtool, Scrape("/")));
  }
}

TEST_F(PromStats, DeleteLabelsRemovesOneSeries) {
  Start(*log_.logger, false, true);
  const std::map<std::string, std::string> a = {{"svc", "a"}};
  const std::map<std::string, std::string> b = {{"svc", "b"}};
  AddRuleMetrics({{"s|lat.count", 1}, {"s|lat.avg", 2}}, a, "");
  AddRuleMetrics({{"s|lat.count", 1}, {"s|lat.avg", 2}}, b, "");
  // The last two names match no vector; each is logged with its own reason, and the deletions for
  // the first two still take effect.
  const std::vector<std::string> names = {"s|lat.count", "s|lat.avg", "s|nodot", "s|missing.max"};
  DeleteLabels(names, "", a);
  EXPECT_THAT(Exposition(), Not(HasSubstr("svc=\"a\"")));
  EXPECT_THAT(Exposition(), HasSubstr("fernquill_lat_count{svc=\"b\"} 1\n"));
  EXPECT_EQ(log_.Count("Deleted labels map[svc:a] for metric name s|lat.count"), 1u);
  EXPECT_EQ(log_.Count("Skipping deleting following stat s|nodot"), 1u);
  EXPECT_EQ(log_.Count("Gauge vector for stat s|missing.max not found, cannot delete "
                       "labels"),
            1u);
  DeleteLabels(names, "", {{"svc", "zzz"}});
  EXPECT_EQ(log_.Count("No matching labels found in stat s|lat.count and labels "
                       "map[svc:zzz]"),
            1u);

  // Rule vectors end with the exposition; they come back with the next report.
  Stop();
  Start(*log_.logger, false, true);
  EXPECT_THAT(Exposition(), Not(HasSubstr("fernquill_lat_count")));
  // The count starts again at 4; a vector kept through the stop would show 1 + 4 = 5.
  AddRuleMetrics({{"s|lat.count", 4}}, b, "");
  EXPECT_THAT(Exposition(), HasSubstr("fernquill_lat_count{svc=\"b\"} 4\n"));
}

TEST_F(PromStats, RuleOperationsOnlyTraceWhenDisabled) {
  // Only traffic metrics are on, so both rule calls must be traced and change nothing.
  Start(*log_.logger, true, false);
  AddRuleMetrics({{"s|x.count", 1}}, {}, "");
  const std::vector<std::string> names = {"s|x.count"};
  DeleteLabels(names, "", {});
  EXPECT_EQ(log_.Count("Not adding rule metrics because rule metrics are disabled or prom "
                       "port is not started"),
            1u);
  EXPECT_EQ(log_.Count("Not deleting rule metrics labels because"), 1u);
  EXPECT_THAT(Exposition(), Not(HasSubstr("fernquill_x_count")));
}

TEST_F(PromStats, ServedExpositionIsReadByBothPeers) {
  Start(*log_.logger, true, true);
  AddIncomingStats("peer \"quoted\" \\ source", 3, 300);
  AddOutgoingStats("dest\nline", "i", "src", "logs", 1, 2, 3, 4);
  IncrementOpenFiles("C:\\logs\\a.log");
  AddRuleMetrics({{"svc|rule-1.count", 2}, {"svc|rule-1.p99", 0.25}}, {{"host", "h"}}, "");
  const std::string text = Scrape("/metrics");
  // Scrape returns a failure as text, so it is ruled out before the text goes to the parsers.
  ASSERT_THAT(text, Not(HasSubstr("error: ")));

  const std::string promtool = testing::FindPromtool();
  FQ_REQUIRE_PEER(promtool, "promtool");
  EXPECT_TRUE(testing::PromtoolAccepts(promtool, text));

  const std::string python = testing::FindPythonParser();
  FQ_REQUIRE_PEER(python, "python3-prometheus-client");
  auto parsed = testing::PythonParse(python, text);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  EXPECT_THAT(parsed.output, HasSubstr("fernquill_incoming_lines counter "
                                       "fernquill_incoming_lines_total "
                                       "{logical_source=peer \"quoted\" \\ source} 3.0\n"));
  // The value 4 is the raw bytes, the last argument above; the line feed in the destination was
  // escaped in the text and is restored by the parser.
  EXPECT_THAT(parsed.output, HasSubstr("{data_type=logs,destination=dest\nline,"
                                       "integration_name=i,logical_source=src} 4.0\n"));
  EXPECT_THAT(parsed.output, HasSubstr("fernquill_rule_1_p99 gauge fernquill_rule_1_p99 "
                                       "{host=h} 0.25\n"));
}

}  // namespace
}  // namespace fq::metrics::promstats
