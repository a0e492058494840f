/*
 * Exercises the generators that turn log lines into histogram statistics: occurrences, numeric
 * captures and captures split by dimension value. Most tests pass a RecordingRuntime to a
 * generator factory, feed lines through Process, then read back the layer definitions, options and
 * recorded values by histogram name; one runs a real histogram on a clock moved by hand. The
 * aggregator tests feed the same generators through an event bus instead, where scope "abc123"
 * ties an event to the generators listening for it. Setup order matters: mode, bus, forced
 * failures and definitions are put in place before the code that depends on them runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aggregator.pb.h"
#include "fq/model/event/manager.h"
#include "fq/workflow/frame/frame.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One split to check: enabled is the input, layer0 and layer1 are the names expected in each
// definition. They are compared as whole vectors, so order counts as well as membership.
struct LayerCase {
  std::string name;
  std::vector<std::string> enabled;
  std::vector<std::string> layer0, layer1;
};

// Plain statistics go to layer 0 and anomaly statistics to layer 1, keeping their order: {count,
// sum, anomaly2, anomalymin} becomes {count, sum} and {anomaly2, anomalymin}. An empty list takes
// the defaults for both layers, but a list holding just anomaly1 does not bring count back into
// layer 0.
TEST(StatGeneratorFrame, SplitsStatisticsIntoTwoLayers) {
  const LayerCase occurrence[] = {
      {"empty takes the defaults", {}, {"count"}, {"anomaly1"}},
      {"mixed",
       {"count", "sum", "anomaly2", "anomalymin"},
       {"count", "sum"},
       {"anomaly2", "anomalymin"}},
      {"anomaly alone leaves layer 0 empty", {"anomaly1"}, {}, {"anomaly1"}},
  };
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  // The values differ from zero and false so that the checks below can tell which layer received
  // them. With both flags set, OnlyReportNonZero must show on layer 0, while SkipRollupWhenNoData
  // must be true on layer 1 and false on layer 0.
  model::AnomalySettings anomaly{.AnomalyConfidencePeriod = 30min,
                                 .AnomalyTolerance = 0.1,
                                 .SkipEmptyIntervals = true,
                                 .OnlyReportNonZero = true,
                                 .AnomalyCoefficient = 5};
  for (const auto& c : occurrence) {
    SCOPED_TRACE(c.name);
    ptypes::OccurrenceDef def;
    def.EnabledStats = c.enabled;
    def.MetricPrefix = "group|errors";
    def.AnomalySettings = anomaly;
    ASSERT_TRUE(generators::NewOccurrenceStatGenerator(rt, TestParams(), def));
    // The runtime is shared by the cases and gathers their requests, so the newest one belongs to
    // the generator just built.
    const auto defs = rt->Requests().back().defs;
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(StatNames(defs[0].EnabledStats), c.layer0);
    EXPECT_EQ(StatNames(defs[1].EnabledStats), c.layer1);
    EXPECT_EQ(defs[0].Resolution, 0s);
    // Layer 0 holds 62 s, a little longer than the 60 s resolution of layer 1, whose hour of
    // retention makes 60 whole intervals.
    EXPECT_EQ(defs[0].Retention, 62s);
    EXPECT_TRUE(defs[0].OnlyReportNonZero);
    EXPECT_FALSE(defs[0].SkipRollupWhenNoData);
    // The configured tolerance of 0.1 must not leak into layer 0, which carries no anomaly
    // statistics.
    EXPECT_EQ(defs[0].AnomalyTolerance, 0);
    EXPECT_EQ(defs[1].Resolution, 60s);
    EXPECT_EQ(defs[1].Retention, 1h);
    EXPECT_EQ(defs[1].RollupFn, hist::AggregateFn::kSum);
    EXPECT_TRUE(defs[1].SkipRollupWhenNoData);
    EXPECT_EQ(defs[1].AnomalyTolerance, 0.1);
    EXPECT_EQ(defs[1].ConfidencePeriod, 30min);
    EXPECT_EQ(defs[1].AnomalyCoefficient, 5);
  }
  // Numeric captures average their intervals and report four statistics by default.
  model::NumericCaptureDef num;
  // No statistics are enabled and no anomaly settings are given here, so the names checked below
  // are the defaults for captures, which differ from the single count of an occurrence.
  num.FieldPath = "latency";
  num.GeneratedMetricPrefix = "group|req_latency";
  ASSERT_TRUE(generators::NewNumericCaptureStatGenerator(rt, TestParams(), num));
  const auto req = rt->Requests().back();
  EXPECT_EQ(req.name, "group|req_latency");
  EXPECT_THAT(StatNames(req.defs[0].EnabledStats), ElementsAre("min", "max", "avg", "count"));
  EXPECT_THAT(StatNames(req.defs[1].EnabledStats), ElementsAre("anomaly1"));
  EXPECT_EQ(req.defs[1].RollupFn, hist::AggregateFn::kAvg);
}

// The option names are compared in order. tag_and_logical_source needs both strings to be
// non-empty, reporting_in_prometheus and remote_aggregator_disabled follow their flags, and src_id
// and stat_agg_meta appear in all three cases.
TEST(StatGeneratorFrame, OptionsInOrderUnderTheirConditions) {
  struct Case {
    std::string name;
    std::string tag, logical_source;
    bool prometheus, granular;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"all",
       "tag",
       "app",
       true,
       true,
       {"tag_and_logical_source", "reporting_in_prometheus", "src_id", "stat_agg_meta",
        "remote_aggregator_disabled"}},
      {"empty tag", "", "app", false, false, {"src_id", "stat_agg_meta"}},
      {"empty logical source",
       "tag",
       "",
       false,
       true,
       {"src_id", "stat_agg_meta", "remote_aggregator_disabled"}},
  };
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = TestParams();
    p.tag = c.tag;
    p.logical_source = c.logical_source;
    p.report_in_prometheus = c.prometheus;
    p.granular_metrics = c.granular;
    ptypes::OccurrenceDef def;
    def.MetricPrefix = "group|errors";
    ASSERT_TRUE(generators::NewOccurrenceStatGenerator(rt, p, def));
    const auto req = rt->Requests().back();
    EXPECT_EQ(req.option_names, c.options);
    // Options are functions that change a settings object. Applying them to a fresh one proves
    // that they have the effect their names promise, including that a flag left out of the list
    // stays false.
    hist::HistogramSettings s;
    for (const auto& o : req.options) o(s);
    EXPECT_EQ(s.src_id, "group");
    EXPECT_EQ(s.stat_agg_key, "abc123");
    // An occurrence generator has no dimension, so its aggregation key comes without dimension
    // values.
    EXPECT_THAT(s.stat_agg_dimension_values, IsEmpty());
    EXPECT_EQ(s.remote_aggregator_disabled, c.granular);
    EXPECT_EQ(s.reporting_in_prometheus, c.prometheus);
  }
}

// The one test that passes env.Static() straight to the factory, so that lines travel through a
// real histogram to the collector in p.sc.
TEST(OccurrenceStatGenerator, CountsLinesIntoRealHistogram) {
  Env env;
  auto sc = std::make_shared<CaptureCollector>();
  auto p = TestParams();
  p.sc = sc;
  ptypes::OccurrenceDef def;
  def.MetricPrefix = "group|errors";
  auto g = generators::NewOccurrenceStatGenerator(env.Static(), p, def);
  ASSERT_TRUE(g) << g.error().message();
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  model::Log line;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*g)->Process(line).StopProcessing);
  // The clock may move only once a timer is waiting on it. Advancing earlier could let the timer
  // count from the later time, and the wait on the collector would then see no output.
  ASSERT_TRUE(env.clock.WaitForArmed(1));
  env.clock.Advance(60s);
  // Output is awaited before Merged() is read, because the histogram reports independently of this
  // thread. Three lines give a count of 3, and anomaly1 must be present, whatever its value.
  ASSERT_TRUE(sc->WaitFor(2));
  EXPECT_EQ(sc->Merged().at("group|errors.count"), 3);
  EXPECT_TRUE(sc->Merged().contains("group|errors.anomaly1"));
  auto h = (*g)->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 3);
  // initError is reported even when the build succeeded, with the text "<nil>". A metric that is
  // not reported at all, such as the hourly hit ratio here, makes Find return nullptr instead.
  EXPECT_EQ(h.Metrics.Find("initError")->AsText(), "<nil>");
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "occurrence_stat_generator");
  ASSERT_TRUE((*g)->Stop(Background()));
}

// A histogram that cannot be built does not fail the factory or Start. The generator keeps the
// error, shows it as initError in Health, and answers each line with StopProcessing set. Here 3600
// s = 514 × 7 s + 2 s, so the hour of retention does not divide evenly and the error mentions
// retention.
TEST(OccurrenceStatGenerator, FailedBuildRefusesEveryLine) {
  Env env;
  auto p = TestParams();
  p.interval = 7s;  // an hour is no whole number of 7 s intervals
  ptypes::OccurrenceDef def;
  def.MetricPrefix = "group|errors";
  auto g = generators::NewOccurrenceStatGenerator(env.Static(), p, def);
  ASSERT_TRUE(g);
  EXPECT_TRUE(
      env.log->Has("Failed to build histogram for occurrence generator "
                   "wf-src-errors-occurrence-stat-generator"));
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  model::Log line;
  EXPECT_TRUE((*g)->Process(line).StopProcessing);
  EXPECT_TRUE((*g)->Process(line).StopProcessing);
  // The refusal is logged per line, not once per generator, hence two entries for two lines.
  EXPECT_EQ(env.log->Count("Failed to initialize wf-src-errors-occurrence-stat-generator so "
                           "can't process logs"),
            2u);
  auto h = (*g)->Health();
  // Status stays "ok" despite the failed build, and refused lines still count as processed. The
  // failure therefore shows in initError and the log, not in the status.
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 2);
  EXPECT_THAT(std::string(*h.Metrics.Find("initError")->AsText()), HasSubstr("retention"));
  ASSERT_TRUE((*g)->Stop(Background()));
}

// A capture that is not a finite number in an accepted notation is a miss: nothing is recorded,
// yet the line goes on. A rule that cannot be applied leaves the number as it was.
TEST(NumericCaptureStatGenerator, ParsesAndAdjustsCaptures) {
  struct Case {
    std::string name;
    std::optional<model::ValueAdjustmentRule> rule;
    std::string capture;
    std::optional<double> recorded;  // none: a miss
  };
  using VAR = model::ValueAdjustmentRule;
  // Hexadecimal needs a binary exponent: 0x1p4 is 1 × 2^4 = 16 and 0x1.8p1 is 1.5 × 2 = 3, while
  // 0x10 is refused. 1e400 exceeds the largest double, about 1.8e308. The whole capture must
  // parse, so "42ms" is not read as 42 nor "3,5" as 3. Dividing by zero records 0 rather than
  // infinity, and the operator must match exactly, so "**" leaves 3 unchanged.
  const Case cases[] = {
      {"integer", std::nullopt, "42", 42},
      {"exponent", std::nullopt, "4.2e1", 42},
      {"leading plus", std::nullopt, "+42", 42},
      {"hexadecimal", std::nullopt, "0x1p4", 16},
      {"hexadecimal fraction", std::nullopt, "0x1.8p1", 3},
      {"digit groups", std::nullopt, "1_000", 1000},
      {"hexadecimal without exponent", std::nullopt, "0x10", std::nullopt},
      {"beyond the range", std::nullopt, "1e400", std::nullopt},
      {"leading space", std::nullopt, " 42", std::nullopt},
      {"unit", std::nullopt, "42ms", std::nullopt},
      {"decimal comma", std::nullopt, "3,5", std::nullopt},
      {"empty", std::nullopt, "", std::nullopt},
      {"not a number", std::nullopt, "NaN", std::nullopt},
      {"infinity", std::nullopt, "+Inf", std::nullopt},
      {"divide by zero", VAR{"/", Value(0.0)}, "9", 0},
      {"minus", VAR{"-", Value::Int64(5)}, "12", 7},
      {"times an integer", VAR{"*", Value::Int64(3)}, "1.5", 4.5},
      {"two characters", VAR{"**", Value(2.0)}, "3", 3},
      {"unknown operator", VAR{"x", Value(2.0)}, "3", 3},
      {"text operand", VAR{"*", Value("2")}, "3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Env per case gives a fresh log, so the operand message checked at the end cannot
    // come from an earlier case.
    Env env;
    auto rt = std::make_shared<RecordingRuntime>(env.Static());
    model::NumericCaptureDef def;
    def.FieldPath = "latency";
    def.GeneratedMetricPrefix = "group|rule_latency";
    if (c.rule) def.ValueAdjustmentRule = std::make_shared<VAR>(*c.rule);
    auto g = generators::NewNumericCaptureStatGenerator(rt, TestParams(), def);
    ASSERT_TRUE(g);
    auto line = WithFields({{"latency", c.capture}});
    EXPECT_FALSE((*g)->Process(line).StopProcessing);
    // The histogram is looked up in the cases that miss as well. It must exist there too, since
    // this generator has a single histogram that does not depend on the captured value.
    auto h = rt->Built("group|rule_latency");
    ASSERT_NE(h, nullptr);
    if (c.recorded) {
      EXPECT_THAT(h->Values(), ElementsAre(*c.recorded));
    } else {
      EXPECT_THAT(h->Values(), IsEmpty());
    }
    // Compares two booleans, so the message must appear for the text operand and must be absent
    // otherwise. An unknown operator with a numeric operand also leaves the value alone, but
    // without this message.
    EXPECT_EQ(env.log->Has("Given operand of value adjustment rule for wf-src-errors should be "
                           "either float64 or int, but string obtained"),
              c.name == "text operand");
  }
}

// A line with no fields, a line with a different field and a line with the right one all pass on
// and all count as processed, giving 3.
TEST(NumericCaptureStatGenerator, MissingFieldIsAMissAndTheLineGoesOn) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  model::NumericCaptureDef def;
  def.FieldPath = "latency";
  def.GeneratedMetricPrefix = "group|rule_latency";
  auto g = generators::NewNumericCaptureStatGenerator(rt, TestParams(), def);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Name(), "wf-src-errors-latency-numeric-capture-stat-generator");
  model::Log bare;
  EXPECT_FALSE((*g)->Process(bare).StopProcessing);
  auto other = WithFields({{"size", "3"}});
  EXPECT_FALSE((*g)->Process(other).StopProcessing);
  auto ok = WithFields({{"latency", "3"}});
  EXPECT_FALSE((*g)->Process(ok).StopProcessing);
  EXPECT_EQ(Num((*g)->Health(), "num_logs_processed_count"), 3);
  EXPECT_EQ((*g)->Health().Metrics.Find("component")->AsText(), "numeric_captures_stat_generator");
}

// Builds a capture of field "code". The short prefix "status_codes" differs from the generated
// one, "status_codes_code", so that tests can tell which of them ends up in the name override. The
// cases below treat a limit of zero or less as no limit.
model::DimensionCaptureDef Dim(int64_t limit, bool as_attributes = false) {
  model::DimensionCaptureDef def;
  def.FieldPath = "code";
  def.GeneratedMetricPrefix = "group|status_codes_code";
  def.OriginalShortMetricPrefix = "status_codes";
  def.PopulateDimensionsAsAttributes = as_attributes;
  def.MaxHistogramsAllowed = limit;
  return def;
}

// The limit includes the "other" histogram. With limit 3, a and b get their own, c and d share
// "other", and the second a still reaches its own, so a and "other" hold two values each. With
// limit 1 the only place is "other", which takes even the first value.
TEST(DimensionOccurrenceStatGenerator, LimitSendsLaterValuesToOther) {
  struct Case {
    int64_t limit;
    std::vector<std::string> values;
    std::vector<std::string> histograms;
    std::map<std::string, size_t> counts;
    // Expected number of "Reached histogram limit" messages. It is 1 even when several values
    // overflow, as c and d do under limit 3, because the limit is not reported again for each
    // later value.
    size_t limit_lines;
  };
  // In the last case "GET /api" becomes get_api: lower case, with the space and slash folded into
  // one underscore. An empty value is accepted and leaves the prefix with a bare trailing
  // underscore. The expected names stand in sorted order, not in the order the values arrive.
  const Case cases[] = {
      {3,
       {"a", "b", "c", "d", "a"},
       {"group|status_codes_code_a", "group|status_codes_code_b", "group|status_codes_code_other"},
       {{"group|status_codes_code_a", 2}, {"group|status_codes_code_other", 2}},
       1},
      {1, {"a", "b"}, {"group|status_codes_code_other"}, {{"group|status_codes_code_other", 2}}, 1},
      {0,
       {"a", "b", "c"},
       {"group|status_codes_code_a", "group|status_codes_code_b", "group|status_codes_code_c"},
       {{"group|status_codes_code_c", 1}},
       0},
      {-1,
       {"GET /api", ""},
       {"group|status_codes_code_", "group|status_codes_code_get_api"},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Env env;
    auto rt = std::make_shared<RecordingRuntime>(env.Static());
    auto g = generators::NewDimensionOccurrenceStatGenerator(rt, TestParams(), Dim(c.limit));
    ASSERT_TRUE(g);
    for (const auto& v : c.values) {
      auto line = WithFields({{"code", v}});
      EXPECT_FALSE((*g)->Process(line).StopProcessing);
    }
    EXPECT_THAT(rt->BuiltNames(), ElementsAreArray(c.histograms));
    for (const auto& [name, n] : c.counts) EXPECT_EQ(rt->Built(name)->Values().size(), n) << name;
    EXPECT_EQ(Num((*g)->Health(), "num_histograms"), static_cast<double>(c.histograms.size()));
    EXPECT_EQ(env.log->Count("Reached histogram limit"), c.limit_lines);
    // Start is not called on the generator in this test, so it is Process that starts a histogram
    // when it creates one. A repeated value must not start it again.
    for (const auto& name : c.histograms) EXPECT_EQ(rt->Built(name)->starts, 1) << name;
  }
}

// The metric name carries the cleaned value, while the attribute and the aggregation dimension
// keep the raw "GET /api". The name override is the short prefix normally and the generated prefix
// when reporting in Prometheus.
TEST(DimensionOccurrenceStatGenerator, DimensionsAsAttributesAndKeys) {
  struct Case {
    bool prometheus;
    std::string override_name;
  };
  for (const auto& c : {Case{false, "status_codes"}, Case{true, "status_codes_code"}}) {
    Env env;
    auto rt = std::make_shared<RecordingRuntime>(env.Static());
    auto p = TestParams();
    p.report_in_prometheus = c.prometheus;
    auto g = generators::NewDimensionOccurrenceStatGenerator(rt, p, Dim(100, true));
    ASSERT_TRUE(g);
    auto line = WithFields({{"code", "GET /api"}});
    (*g)->Process(line);
    // The request is there only because a line was processed: a dimension histogram is asked for
    // when its value first appears, not when the generator is built.
    const auto req = rt->Requests().back();
    EXPECT_EQ(req.name, "group|status_codes_code_get_api");
    EXPECT_EQ(req.option_names.front(), "custom_attrs");
    hist::HistogramSettings s;
    for (const auto& o : req.options) o(s);
    EXPECT_THAT(s.custom_attrs,
                UnorderedElementsAre(hist::KeyVal{"code", "GET /api"},
                                     hist::KeyVal{"##metric-name-override##", c.override_name}));
    EXPECT_THAT(s.stat_agg_dimension_values, ElementsAre("GET /api"));
  }
  // A line without the field counts nothing.
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto g = generators::NewDimensionOccurrenceStatGenerator(rt, TestParams(), Dim(100));
  model::Log bare;
  EXPECT_FALSE((*g)->Process(bare).StopProcessing);
  EXPECT_THAT(rt->Requests(), IsEmpty());
  // Differs from the numeric capture generator, which counts a line that lacks its field as
  // processed. Here such a line leaves the count at 0.
  EXPECT_EQ(Num((*g)->Health(), "num_logs_processed_count"), 0);
}

// A failed build must neither stop the line nor fall back to another histogram. With limit 2, a
// takes one place and "other" the second, so b can only go to "other", whose build is made to
// fail.
TEST(DimensionOccurrenceStatGenerator, BuildFailuresAreErrorsAndNothingIsRecorded) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto g = generators::NewDimensionOccurrenceStatGenerator(rt, TestParams(), Dim(2));
  ASSERT_TRUE(g);
  rt->Fail("group|status_codes_code_other");
  auto a = WithFields({{"code", "a"}});
  (*g)->Process(a);                      // a keeps the one place besides "other"
  auto b = WithFields({{"code", "b"}});  // the limit is reached and "other" cannot be built
  // Each of the six lines adds an error, which brings error.count to 6 and turns the status to
  // "nok". The failed histogram is not counted, so num_histograms stays at 1.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE((*g)->Process(b).StopProcessing);
  EXPECT_THAT(rt->BuiltNames(), ElementsAre("group|status_codes_code_a"));
  EXPECT_THAT(rt->Built("group|status_codes_code_a")->Values(), ElementsAre(1));
  EXPECT_TRUE(
      env.log->Has("failed to create histogram for dimension: group|status_codes_code, "
                   "err: cannot build group|status_codes_code_other"));
  auto h = (*g)->Health();
  EXPECT_EQ(Num(h, "error.count"), 6);
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(Num(h, "num_histograms"), 1);
}

TEST(DimensionOccurrenceStatGenerator, AHistogramThatCannotStartIsAnErrorAndRecordsNothing) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto g = generators::NewDimensionOccurrenceStatGenerator(rt, TestParams(), Dim(0));
  ASSERT_TRUE(g);
  // Unlike Fail, which prevents the build, this lets the histogram be built and makes its Start
  // return an error. Both steps have to succeed before a value may be recorded.
  rt->RefuseStart("group|status_codes_code_b");
  for (const char* code : {"a", "b", "b"}) {
    auto line = WithFields({{"code", code}});
    EXPECT_FALSE((*g)->Process(line).StopProcessing);
  }
  EXPECT_THAT(rt->Built("group|status_codes_code_a")->Values(), ElementsAre(1));
  // Each line tries again; none is recorded into a histogram that does not run.
  EXPECT_EQ(rt->Built("group|status_codes_code_b")->starts, 1);
  EXPECT_THAT(rt->Built("group|status_codes_code_b")->Values(), IsEmpty());
  EXPECT_EQ(env.log->Count("failed to start histogram for dimension: group|status_codes_code, "
                           "err: group|status_codes_code_b refuses to start"),
            2u);
  auto h = (*g)->Health();
  // The two lines with b give two errors. Only a, which runs, counts as a histogram.
  EXPECT_EQ(Num(h, "error.count"), 2);
  EXPECT_EQ(Num(h, "num_histograms"), 1);
}

// The dimension value selects the histogram and the "latency" field supplies the number, so the
// metric name takes both: prefix, value, then field.
TEST(DimensionNumericStatGenerator, RecordsTheNumberPerDimensionValue) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto def = Dim(100, true);
  auto g = generators::NewDimensionNumericStatGenerator(rt, TestParams(), def, "latency");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Name(), "wf-src-errors-code-latency-dimension-capture-stat-generator");
  // Only the first line records, 12 under code 200. "x" and "Inf" are misses for the same
  // histogram. Code 500 comes without a latency, yet its histogram is still built and stays empty,
  // so building does not wait for a usable number.
  for (auto fields :
       std::vector<std::map<std::string, std::string>>{{{"code", "200"}, {"latency", "12"}},
                                                       {{"code", "200"}, {"latency", "x"}},
                                                       {{"code", "500"}},
                                                       {{"code", "200"}, {"latency", "Inf"}}}) {
    auto line = WithFields(fields);
    EXPECT_FALSE((*g)->Process(line).StopProcessing);
  }
  EXPECT_THAT(rt->BuiltNames(), ElementsAre("group|status_codes_code_200_latency",
                                            "group|status_codes_code_500_latency"));
  EXPECT_THAT(rt->Built("group|status_codes_code_200_latency")->Values(), ElementsAre(12));
  EXPECT_THAT(rt->Built("group|status_codes_code_500_latency")->Values(), IsEmpty());
  // The first request belongs to code 200, the first value seen.
  const auto req = rt->Requests().front();
  EXPECT_THAT(StatNames(req.defs[0].EnabledStats), ElementsAre("min", "max", "avg", "count"));
  EXPECT_EQ(req.defs[1].RollupFn, hist::AggregateFn::kAvg);
  hist::HistogramSettings s;
  for (const auto& o : req.options) o(s);
  EXPECT_THAT(s.custom_attrs, UnorderedElementsAre(hist::KeyVal{"code", "200"},
                                                   hist::KeyVal{"##metric-name-override##",
                                                                "status_codes_latency"}));
  auto h = (*g)->Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "dimension_numeric_stat_generator");
  // Misses are not errors. With no error so far the metric is absent altogether, not zero.
  EXPECT_EQ(h.Metrics.Find("error.count"), nullptr);
}

// Makes a request that adds 4 to count. With no dims the histogram info stays unset, which is how
// a request for a plain occurrence histogram looks; otherwise it carries the key and the dimension
// values.
rpc::v1::AddToHistogramRequest HistRequest(std::vector<std::string> dims) {
  rpc::v1::AddToHistogramRequest req;
  (*req.mutable_lowerstats())["count"] = 4;
  if (!dims.empty()) {
    req.mutable_stats_hist_info()->set_key("abc123");
    for (const auto& d : dims) req.mutable_stats_hist_info()->add_dim_val(d);
  }
  return req;
}

// Publishes on the topic and scope the generators subscribe to. The event is synchronous, and the
// tests depend on that: they check results straight after Emit, without waiting.
void Emit(model::EventManager& bus, model::Payload payload) {
  model::EventData e;
  e.Type = std::string(model::kHistogramStatsReceivedEvent);
  e.Scope = "abc123";
  e.Payload = std::move(payload);
  e.SyncMode = true;
  e.Ordered = true;
  bus.Emit(e);
}

// In aggregator mode the generators take statistics from events instead of lines. Both listen on
// the same scope, so each event reaches both, and each must pick out what fits its own shape.
TEST(StatGeneratorFrame, AggregatorMergesReceivedHistogramStats) {
  Env env;
  // Mode and bus are set before env.Static() is handed to the runtime, the only way the generators
  // get to know of them.
  env.mode = "aggregator";
  env.events = std::make_shared<model::event::Manager>(env.log);
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  ptypes::OccurrenceDef def;
  def.MetricPrefix = "group|errors";
  auto occ = generators::NewOccurrenceStatGenerator(rt, TestParams(), def);
  auto dim = generators::NewDimensionOccurrenceStatGenerator(rt, TestParams(), Dim(100));
  ASSERT_TRUE(occ && dim);
  frame::NoOpHead head;
  ASSERT_TRUE((*occ)->Start(head));
  ASSERT_TRUE((*dim)->Start(head));

  Emit(*env.events, HistRequest({}));
  Emit(*env.events, std::string("not a request"));
  EXPECT_THAT(rt->Built("group|errors")->Batches(),
              ElementsAre(ElementsAre(testing::Pair("count", 4))));
  // Only the stray payload counts (a miss).
  EXPECT_EQ(Num((*occ)->Health(), "num_logs_processed_count"), 1);
  // One stray payload gives two messages, one from each subscriber.
  EXPECT_EQ(env.log->Count("Event payload is not svc.AddToHistogramRequest"), 2u);

  // The payload may be a shared pointer to a request or, as in the next line, the request itself.
  // The first names one dimension value and creates its histogram. The second names two, which
  // fits no single histogram, so it is logged and merged nowhere, and the batch count stays at 1.
  Emit(*env.events, std::make_shared<const rpc::v1::AddToHistogramRequest>(HistRequest({"500"})));
  Emit(*env.events, HistRequest({"500", "200"}));
  ASSERT_NE(rt->Built("group|status_codes_code_500"), nullptr);
  EXPECT_EQ(rt->Built("group|status_codes_code_500")->Batches().size(), 1u);
  EXPECT_TRUE(
      env.log->Has("DimOccurrenceStat wf-src-errors-code-dimension-capture-stat-generator "
                   "received wrong StatHistInfo: {Key:abc123 DimVal:[500 200]}"));

  // Stopped generators leave the topic.
  ASSERT_TRUE((*occ)->Stop(Background()));
  ASSERT_TRUE((*dim)->Stop(Background()));
  Emit(*env.events, HistRequest({"500"}));
  // Still one batch, so the last event was not delivered. Stopping the generator also stopped the
  // histogram it had created on demand.
  EXPECT_EQ(rt->Built("group|status_codes_code_500")->Batches().size(), 1u);
  EXPECT_EQ(rt->Built("group|status_codes_code_500")->stops, 1);
}

// Stop before Start succeeds without touching the histogram, which already exists by then. A
// second Start succeeds without starting it again, and one Stop is enough to undo both.
TEST(StatGeneratorFrame, StartAndStopAreIdempotent) {
  Env env;
  env.mode = "aggregator";
  auto bus = std::make_shared<model::event::Manager>(env.log);
  env.events = bus;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  ptypes::OccurrenceDef def;
  def.MetricPrefix = "group|errors";
  auto g = generators::NewOccurrenceStatGenerator(rt, TestParams(), def);
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Stop(Background()));  // before Start: nothing
  EXPECT_EQ(rt->Built("group|errors")->stops, 0);
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  ASSERT_TRUE((*g)->Start(head));
  EXPECT_EQ(rt->Built("group|errors")->starts, 1);
  EXPECT_TRUE(bus->HasTopic(model::kHistogramStatsReceivedEvent, "abc123"));
  ASSERT_TRUE((*g)->Stop(Background()));
  // This generator is the only subscriber, so the topic disappears with its subscription. A second
  // subscription left over from the repeated Start would keep it alive.
  EXPECT_FALSE(bus->HasTopic(model::kHistogramStatsReceivedEvent, "abc123"));
}

// Start reports the histogram's error with its message unchanged. It must leave no subscription
// behind, or events would go on reaching a generator that does not run.
TEST(StatGeneratorFrame, AHistogramThatCannotStartFailsTheStartAndLeavesNoSubscription) {
  Env env;
  env.mode = "aggregator";
  auto bus = std::make_shared<model::event::Manager>(env.log);
  env.events = bus;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  rt->RefuseStart("group|errors");
  ptypes::OccurrenceDef def;
  def.MetricPrefix = "group|errors";
  auto g = generators::NewOccurrenceStatGenerator(rt, TestParams(), def);
  ASSERT_TRUE(g);
  frame::NoOpHead head;
  auto started = (*g)->Start(head);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "group|errors refuses to start");
  EXPECT_FALSE(bus->HasTopic(model::kHistogramStatsReceivedEvent, "abc123"));
}

}  // namespace
}  // namespace fq::workflow::rules::test
