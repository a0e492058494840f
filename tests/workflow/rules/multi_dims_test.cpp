/*
 * Drives the multi-dimension stat generators, which keep one histogram per combination of captured
 * field values, on a runtime that records the histograms requested from it. A test builds a
 * generator with Make, feeds it lines made of named fields, and then compares the recorded names,
 * options and stats, the values the histograms received and the health numbers. Further tests
 * cover the histogram limit, the metric name override, lines whose numeric field is missing or
 * unusable, and aggregator mode, where data arrives as events instead of lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aggregator.pb.h"
#include "fq/model/event/manager.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

// The order of the field paths fixes the order of the parts in histogram names and dimension
// values, method before status. An empty numeric leaves NumericDimension empty, and Make reads
// that as a request for the occurrence generator.
model::MultiDimsCaptureDef Group(int64_t limit, std::string numeric = "") {
  model::MultiDimsCaptureDef def;
  def.FieldPaths = {"method", "status"};
  def.MultiDimsMetricPrefix = "group|login_events";
  def.OriginalShortMetricPrefix = "login_events";
  def.PopulateDimensionsAsAttributes = true;
  def.MaxHistogramsAllowed = limit;
  def.NumericDimension = std::move(numeric);
  return def;
}

Result<generators::ProcessorPtr> Make(RuntimePtr rt, model::MultiDimsCaptureDef def,
                                      generators::Params p = TestParams()) {
  // The choice has to come first, because either branch moves def away.
  if (def.NumericDimension.empty()) {
    return generators::NewMultiDimsOccurrenceStatGenerator(rt, std::move(p), std::move(def));
  }
  return generators::NewMultiDimsNumericStatGenerator(rt, std::move(p), std::move(def));
}

TEST(MultiDimsStatGenerator, OneHistogramPerCombination) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto g = Make(rt, Group(100));
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Name(), "wf-src-errors-method-status-multi-dims-occurrence-stat-generator");
  // Two full lines and one without a status: all three count as processed, but only the full ones
  // reach a histogram. That gives the values 1, 1, three logs processed and one histogram.
  auto line = WithFields({{"method", "GET"}, {"status", "200"}});
  EXPECT_FALSE((*g)->Process(line).StopProcessing);
  EXPECT_FALSE((*g)->Process(line).StopProcessing);
  auto partial = WithFields({{"method", "GET"}});
  EXPECT_FALSE((*g)->Process(partial).StopProcessing);

  const auto req = rt->Requests().front();
  EXPECT_EQ(req.name, "group|login_events_method_GET_status_200");
  hist::HistogramSettings s;
  // Options are functions that write into a settings object, so applying them to a fresh one shows
  // what the histogram was asked to be.
  for (const auto& o : req.options) o(s);
  EXPECT_THAT(s.stat_agg_dimension_values, ElementsAre("GET", "200"));
  // The order matters here: the name override comes first, then the dimensions in the order of the
  // field paths.
  EXPECT_THAT(s.custom_attrs,
              ElementsAre(hist::KeyVal{"##metric-name-override##", "login_events"},
                          hist::KeyVal{"method", "GET"}, hist::KeyVal{"status", "200"}));
  EXPECT_THAT(StatNames(req.defs[0].EnabledStats), ElementsAre("count"));
  EXPECT_THAT(rt->Built(req.name)->Values(), ElementsAre(1, 1));
  auto h = (*g)->Health();
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 3);
  EXPECT_EQ(Num(h, "num_histograms"), 1);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "dimension_occurrence_stat_generator");
}

TEST(MultiDimsStatGenerator, JoinedTextsDoNotShareAHistogram) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto g = Make(rt, Group(100));
  ASSERT_TRUE(g);
  // Joined with ##, both lines would read a##b##c. A lookup key made by plain joining would merge
  // them, so two built histograms show that the combinations are told apart.
  auto first = WithFields({{"method", "a##b"}, {"status", "c"}});
  auto second = WithFields({{"method", "a"}, {"status", "b##c"}});
  (*g)->Process(first);
  (*g)->Process(second);
  EXPECT_EQ(rt->BuiltNames().size(), 2u);
  EXPECT_EQ(Num((*g)->Health(), "num_histograms"), 2);
}

TEST(MultiDimsStatGenerator, LimitSendsNewCombinationsToOther) {
  struct Case {
    int64_t limit;
    size_t histograms;
    size_t other_values;
  };
  // The other histogram takes one of the allowed places. With a limit of 3, statuses 200 and 201
  // get their own and 202 and 203 share other, so there are 3 histograms and 2 values in other.
  // With a limit of 1 all four lines land in other. Zero and negative limits mean no limit, which
  // leaves 4 histograms.
  for (const auto& c : {Case{3, 3, 2}, Case{1, 1, 4}, Case{0, 4, 0}, Case{-2, 4, 0}}) {
    SCOPED_TRACE(c.limit);
    Env env;
    auto rt = std::make_shared<RecordingRuntime>(env.Static());
    auto g = Make(rt, Group(c.limit));
    ASSERT_TRUE(g);
    for (const char* status : {"200", "201", "202", "203"}) {
      auto line = WithFields({{"method", "GET"}, {"status", status}});
      (*g)->Process(line);
    }
    EXPECT_EQ(Num((*g)->Health(), "num_histograms"), static_cast<double>(c.histograms));
    // Without a limit no combination is sent to other, so the lookup may give null and is tested
    // before its values are read.
    auto other = rt->Built("group|login_events_method_other_status_other");
    EXPECT_EQ(other ? other->Values().size() : 0u, c.other_values);
    // The limit is logged once per generator, however many lines overflow; the text names the
    // first combination that was redirected, 202 for a limit of 3.
    EXPECT_EQ(env.log->Count("Reached histogram limit"), c.other_values > 0 ? 1u : 0u);
    if (c.limit == 3) {
      EXPECT_TRUE(
          env.log->Has("Reached histogram limit (3). Set all dimension values in "
                       "{map[method:GET status:202]} to other"));
    }
  }
}

TEST(MultiDimsStatGenerator, MetricNameOverride) {
  struct Case {
    std::string numeric, suffix;
    bool prometheus;
    std::string override_name;
  };
  // With Prometheus reporting on, a custom suffix takes the place of the field paths, and without
  // one the paths are appended. With reporting off the short prefix stays bare. A numeric
  // dimension goes in before the paths, its space turned into an underscore.
  const Case cases[] = {
      {"", "errors", true, "login_events_errors"},
      {"", "", true, "login_events_method_status"},
      {"", "", false, "login_events"},
      {"response time", "", true, "login_events_response_time_method_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_name);
    Env env;
    auto rt = std::make_shared<RecordingRuntime>(env.Static());
    auto def = Group(100, c.numeric);
    def.CustomSuffix = c.suffix;
    auto p = TestParams();
    p.report_in_prometheus = c.prometheus;
    auto g = Make(rt, def, p);
    ASSERT_TRUE(g);
    // The field is looked up by its real name, with the space; only the metric name gets the
    // underscore.
    auto line = WithFields({{"method", "GET"}, {"status", "200"}, {"response time", "1"}});
    (*g)->Process(line);
    const auto requests = rt->Requests();
    ASSERT_EQ(requests.size(), 1u);
    hist::HistogramSettings s;
    for (const auto& o : requests[0].options) o(s);
    EXPECT_EQ(s.custom_attrs.front(), (hist::KeyVal{"##metric-name-override##", c.override_name}));
  }
}

TEST(MultiDimsNumericStatGenerator, NumericFieldDecidesTheLine) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto def = Group(100, "duration");
  def.FieldPaths = {"endpoint"};
  auto g = Make(rt, def);
  ASSERT_TRUE(g);
  struct Case {
    std::map<std::string, std::string> fields;
    bool stops;
  };
  // Only the line that has an endpoint but no duration is stopped. The values abc and NaN let the
  // line go on but add nothing, as does a line without an endpoint, so the histogram holds just
  // 12.5 while all five lines count as processed.
  const Case cases[] = {
      {{{"endpoint", "/a"}, {"duration", "12.5"}}, false},
      {{{"endpoint", "/a"}}, true},
      {{{"endpoint", "/a"}, {"duration", "abc"}}, false},
      {{{"endpoint", "/a"}, {"duration", "NaN"}}, false},
      {{{"duration", "3"}}, false},
  };
  for (const auto& c : cases) {
    auto line = WithFields(c.fields);
    EXPECT_EQ((*g)->Process(line).StopProcessing, c.stops);
  }
  const auto req = rt->Requests().front();
  EXPECT_EQ(req.name, "group|login_events_endpoint_/a");
  EXPECT_THAT(rt->Built(req.name)->Values(), ElementsAre(12.5));
  EXPECT_THAT(StatNames(req.defs[0].EnabledStats), ElementsAre("min", "max", "avg", "count"));
  EXPECT_EQ(req.defs[1].RollupFn, hist::AggregateFn::kSum);
  auto h = (*g)->Health();
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 5);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "dimension_numeric_stat_generator");
}

TEST(MultiDimsStatGenerator, AggregatorMergesByDimensionValues) {
  Env env;
  env.mode = "aggregator";
  env.events = std::make_shared<model::event::Manager>(env.log);
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto g = Make(rt, Group(100));
  ASSERT_TRUE(g);
  frame::NoOpHead head;
  ASSERT_TRUE((*g)->Start(head));
  // Emits partial stats with a count of 2 under the key abc123, with dims as the dimension values
  // that tell the generator which histogram to merge into.
  auto emit = [&](std::vector<std::string> dims) {
    rpc::v1::AddToHistogramRequest req;
    (*req.mutable_lowerstats())["count"] = 2;
    req.mutable_stats_hist_info()->set_key("abc123");
    for (const auto& d : dims) req.mutable_stats_hist_info()->add_dim_val(d);
    env.events->Emit({std::string(model::kHistogramStatsReceivedEvent), "abc123", req, true, true});
  };
  // The first event carries a value for both field paths and merges into the histogram that a GET
  // and 200 line would use. The second has one value for two paths, so it is logged and merged
  // nowhere, yet it still counts as processed.
  emit({"GET", "200"});
  emit({"GET"});
  auto h = rt->Built("group|login_events_method_GET_status_200");
  ASSERT_NE(h, nullptr);
  EXPECT_THAT(h->Batches(), ElementsAre(ElementsAre(Pair("count", 2))));
  EXPECT_TRUE(
      env.log->Has("MultiDimsOccurrenceStat "
                   "wf-src-errors-method-status-multi-dims-occurrence-stat-generator "
                   "received wrong StatsHistInfo: {Key:abc123 DimVal:[GET]}"));
  EXPECT_EQ(Num((*g)->Health(), "num_logs_processed_count"), 2);
  ASSERT_TRUE((*g)->Stop(Background()));
  // Stopping the generator also stops the histograms it built, each a single time.
  EXPECT_EQ(h->stops, 1);
}

}  // namespace
}  // namespace fq::workflow::rules::test
