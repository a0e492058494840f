/*
 * Pins down how metric names are split, cleaned and compared. Piped text becomes a Metric whose
 * String puts it together again, and free text becomes a lower-case name with underscores.
 */
#include "fq/metrics/names.h"

#include <gtest/gtest.h>

namespace fq::metrics {
namespace {

TEST(MetricFromPipedFormat, SplitsAtTheLastBarAndTheLastDot) {
  struct Case {
    std::string_view in;
    Metric want;
  };
  // The source type and name are the fourth and fifth fields, but only of a source with exactly
  // five. With one, four or six fields the whole source becomes the type and the name stays empty.
  // Text without a dot has an empty type, yet its visible name keeps the dot, as in "x.".
  const Case cases[] = {
      {"prod|stat|web-1|agent|web-1|Error Count.p95",
       {"prod|stat|web-1|agent|web-1", "error_count", "p95", "agent", "web-1", "error_count.p95",
        ""}},
      {"src|x", {"src", "x", "", "src", "", "x.", ""}},
      {"a|b|c|d|e|Latency.avg", {"a|b|c|d|e", "latency", "avg", "d", "e", "latency.avg", ""}},
      {"a|b|c|d|Latency.avg", {"a|b|c|d", "latency", "avg", "a|b|c|d", "", "latency.avg", ""}},
      {"a|b|c|d|e|f|x.y.max", {"a|b|c|d|e|f", "x_y", "max", "a|b|c|d|e|f", "", "x_y.max", ""}},
      {"no-bar.count", {"", "no_bar", "count", "", "", "no_bar.count", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Metric got = MetricFromPipedFormat(c.in);
    EXPECT_EQ(got.Source, c.want.Source);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Type, c.want.Type);
    EXPECT_EQ(got.SourceType, c.want.SourceType);
    EXPECT_EQ(got.SourceName, c.want.SourceName);
    EXPECT_EQ(got.VisibleName, c.want.VisibleName);
    EXPECT_EQ(got.FullName, "");
  }
  EXPECT_EQ(MetricFromPipedFormat("prod|stat|h|agent|h|Error Count.p95").String(),
            "prod|stat|h|agent|h|error_count.p95");
  Metric full = MetricFromPipedFormat("a|b.c");
  // A full name, once set, takes the place of the parts in String.
  full.FullName = "something|else.max";
  EXPECT_EQ(full.String(), "something|else.max");
}

TEST(ToMetricFriendlyName, LowerCasesCollapsesCutsAndTrims) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Hello World!", "hello_world"},
      {"__a__", "a"},
      {"--", ""},
      {"", ""},
      {"caf\xC3\xA9 au lait", "caf_au_lait"},
      {"\xC4\xB0stanbul", "istanbul"},
      {"a.b/c-d", "a_b_c_d"},
      {std::string(1500, 'Q'), std::string(1000, 'q')},
      {std::string(999, 'a').append("!b"), std::string(999, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(ToMetricFriendlyName(c.in), c.want);
  }
}

TEST(StatType, AnomaliesComparisonAndQuantiles) {
  EXPECT_TRUE(kAnomalyMin.IsAnomaly());
  EXPECT_TRUE(kAnomaly1.IsAnomaly());
  EXPECT_TRUE(kAnomaly2.IsAnomaly());
  EXPECT_FALSE(kAvg.IsAnomaly());
  EXPECT_EQ(kP50.Compare("p75"), -1);
  EXPECT_EQ(kP99.Compare("p75"), 1);
  EXPECT_EQ(kCount.Compare("count"), 0);
  EXPECT_EQ(QuantileFractions().at("p95"), 0.95);
  EXPECT_EQ(QuantileFractions().size(), 5u);
}

}  // namespace
}  // namespace fq::metrics
