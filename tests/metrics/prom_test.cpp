/*
 * Checks labelled counter, gauge and histogram vectors, counter families grouped over shared
 * series, and the registry that renders them as Prometheus text. Tests look a series up by its
 * label values, update it through the returned handle, then register the vector and compare what
 * Gather returns. Counter and gauge handles keep their series alive, which the deletion and
 * concurrency tests rely on. ExampleText builds one exposition that is compared literally, passed
 * to promtool and read back by the Python client, so a change to it must be carried into both
 * literal expectations.
 */
#include "fq/metrics/prom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <limits>
#include <thread>

#include "fq/base/format.h"
#include "peers.h"

namespace fq::metrics::prom {
namespace {

using ::testing::HasSubstr;

TEST(PromNames, ValidMetricAndLabelNames) {
  struct Case {
    std::string_view name;
    bool metric, label;
  };
  // The two rules part in two places: a colon is accepted in a metric name but not in a label
  // name, and two leading underscores are refused for labels alone, while one is fine for both.
  const Case cases[] = {
      {"fernquill_lines_total", true, true},
      {"a:b", true, false},
      {"_x", true, true},
      {"__reserved", true, false},
      {"1abc", false, false},
      {"", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"A9_z", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidMetricName(c.name), c.metric);
    EXPECT_EQ(IsValidLabelName(c.name), c.label);
  }
  // An empty part is dropped together with its underscore, so an empty middle part gives
  // fernquill_x without a doubled underscore.
  EXPECT_EQ(BuildFQName("fernquill", "", "x"), "fernquill_x");
  EXPECT_EQ(BuildFQName("", "", "x"), "x");
  EXPECT_EQ(BuildFQName("a", "b", "c"), "a_b_c");
}

TEST(PromVec, SeriesByLabelValuesAndLabelMaps) {
  auto v = NewCounterVec({"fernquill", "", "out_total", "h"}, {"destination", "data_type"});
  auto a = v->WithLabelValues({"d", "logs"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(v->WithLabelValues({"d", "logs"}), a);  // the same series
  a->Add(2);
  EXPECT_FALSE(a->Add(-1));  // counters only grow
  // One NaN would turn every later sum into NaN, so it has to be refused; the value below must
  // still be the 2 from the first call.
  EXPECT_FALSE(a->Add(std::nan("")));
  EXPECT_EQ(a->Value(), 2);

  auto by_map = v->GetMetricWith({{"data_type", "logs"}, {"destination", "d"}});
  ASSERT_TRUE(by_map);
  EXPECT_EQ(*by_map, a);

  struct Case {
    Labels labels;
    std::string error;
  };
  // The rows fail on different checks. The first has too few labels; the second has the right
  // number but kind in place of data_type, so the error names the declared label that is absent;
  // the third has the right names, but the byte 0xff cannot occur in UTF-8.
  const Case mismatches[] = {
      {{{"destination", "d"}},
       "inconsistent label cardinality: expected 2 label values but got 1 in map[destination:d]"},
      {{{"destination", "d"}, {"kind", "x"}}, "label name \"data_type\" missing in label map"},
      {{{"destination", "d"}, {"data_type", "\xff"}}, "is not valid UTF-8"},
  };
  for (const auto& c : mismatches) {
    SCOPED_TRACE(c.error);
    auto got = v->GetMetricWith(c.labels);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
  // A positional lookup reports a wrong count as null, not as an error object. The size after it
  // proves that none of the refused lookups left a series behind.
  EXPECT_EQ(v->WithLabelValues({"only-one"}), nullptr);
  EXPECT_EQ(v->Size(), 1u);

  EXPECT_FALSE(v->Delete({{"destination", "d"}, {"data_type", "metrics"}}));
  EXPECT_TRUE(v->Delete({{"destination", "d"}, {"data_type", "logs"}}));
  EXPECT_EQ(v->Size(), 0u);
}

TEST(PromVec, ConcurrentFirstUseMakesOneSeries) {
  auto v = NewGaugeVec({"", "", "g", ""}, {"k"});
  constexpr int kThreads = 4;
  // The barrier releases the threads together, so that their first lookups compete to create the
  // same series.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 1000; ++i) v->WithLabelValues({"same"})->Add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v->Size(), 1u);
  EXPECT_EQ(v->WithLabelValues({"same"})->Value(), kThreads * 1000);
}

// Lookups of a known series run while other threads add new ones (the writer side of the
// series lock), with more threads than the lock has reader slots: no update may be lost and
// every series must exist once.
TEST(PromVec, LookupsAndNewSeriesFromManyThreads) {
  auto v = NewCounterVec({"", "", "c", ""}, {"k"});
  constexpr int kThreads = 20;
  constexpr int kRounds = 2000;
  // kRounds must stay a multiple of kOwn: each thread then hits each of its own 50 series exactly
  // 2000 / 50 = 40 times, which the last check of this test relies on.
  constexpr int kOwn = 50;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        v->WithLabelValues({"shared"})->Inc();
        v->WithLabelValues({Sprintf("t%d-%d", t, i % kOwn)})->Inc();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v->Size(), 1u + kThreads * kOwn);
  EXPECT_EQ(v->WithLabelValues({"shared"})->Value(), kThreads * kRounds);
  EXPECT_EQ(v->WithLabelValues({"t7-3"})->Value(), kRounds / kOwn);
}

// Rule series are deleted on reloads while the readers of lines update them: an update through
// a series taken before its deletion must land in live memory however long it is held, through
// deletions and new series made meanwhile and past the vector itself (the sanitizer builds
// catch a freed one), and the deleted series is neither exposed nor reused.
TEST(PromVec, ASeriesTakenBeforeItsDeletionOrAResetStaysUsable) {
  // Each pass removes the series in another way. The third leaves it in place during the churn and
  // drops the whole vector afterwards, since the churn still needs v.
  for (int way = 0; way < 3; ++way) {
    const char* ways[] = {"Delete", "Reset", "the vector dropped"};
    SCOPED_TRACE(ways[way]);
    auto v = NewGaugeVec({"", "", "g", ""}, {"k"});
    auto held = v->WithLabelValues({"a"});
    ASSERT_NE(held, nullptr);
    auto group_vec = NewCounterVecGroup({{"", "", "c1", ""}, {"", "", "c2", ""}}, {"k"});
    auto group = group_vec[0]->GroupWithLabelValues({"a"});
    ASSERT_EQ(group.size(), 2u);
    if (way == 0) {
      ASSERT_TRUE(v->Delete({{"k", "a"}}));
      // The handle came from the first family and the deletion goes through the second; as the
      // families share their series, this takes it out of both.
      ASSERT_TRUE(group_vec[1]->Delete({{"k", "a"}}));
    } else if (way == 1) {
      v->Reset();
      group_vec[0]->Reset();
    }
    // Series made and dropped meanwhile reuse what was freed.
    for (int i = 0; i < 100; ++i) {
      const std::string k = Sprintf("x%d", i);
      v->WithLabelValues({k})->Set(i);
      ASSERT_TRUE(v->Delete({{"k", k}}));
    }
    if (way == 2) {
      v.reset();
      group_vec.clear();
    }
    held->Set(7);
    EXPECT_EQ(held->Value(), 7);
    group[0].Add(1);
    group[1].Add(2);
    EXPECT_EQ(group[1].Value(), 2);
    // In the third pass v is null and group_vec is empty, so there is nothing left to ask. Collect
    // has to come before the lookup, because looking up "a" makes a new series; that one starts at
    // 0, while the held one reads 7.
    if (v) {
      EXPECT_TRUE(v->Collect().empty());
      EXPECT_EQ(v->WithLabelValues({"a"})->Value(), 0) << "a new series, not the deleted one";
      EXPECT_TRUE(group_vec[1]->Collect().empty());
    }
  }
}

TEST(PromVecGroup, FamiliesShareSeriesAndAreExposedApart) {
  auto group = NewCounterVecGroup(
      {{"fernquill", "", "in_lines_total", "lines"}, {"fernquill", "", "in_bytes_total", "bytes"}},
      {"logical_source"});
  ASSERT_EQ(group.size(), 2u);
  auto both = group[0]->GroupWithLabelValues({"a"});
  ASSERT_EQ(both.size(), 2u);
  both[0].Add(3);
  both[1].Add(187);
  group[1]->WithLabelValues({"b"})->Add(5);  // made through the second family

  Registry r;
  ASSERT_TRUE(r.Register(group[0]));
  ASSERT_TRUE(r.Register(group[1]));
  const std::string text = r.Gather();
  EXPECT_THAT(text, HasSubstr("fernquill_in_lines_total{logical_source=\"a\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_in_bytes_total{logical_source=\"a\"} 187\n"));
  EXPECT_THAT(text, HasSubstr("fernquill_in_bytes_total{logical_source=\"b\"} 5\n"));
  // a series exists in every family of the group at once
  EXPECT_THAT(text, HasSubstr("fernquill_in_lines_total{logical_source=\"b\"} 0\n"));
  // The group handle and the single-family lookup lead to the same object, so updates through
  // either end up in one total.
  EXPECT_EQ(group[0]->WithLabelValues({"a"}).get(), &both[0]);
  EXPECT_TRUE(group[0]->GroupWithLabelValues({"x", "y"}).empty());  // wrong label count
  const std::string_view c[] = {"c"};
  const double amounts[] = {2, 300};
  // GroupAdd finds or makes the series and adds amounts[i] to family i. Two calls give 2 + 2 = 4
  // and 300 + 300 = 600.
  EXPECT_TRUE(group[1]->GroupAdd(c, amounts));
  EXPECT_TRUE(group[1]->GroupAdd(c, amounts));
  EXPECT_EQ(group[0]->WithLabelValues({"c"})->Value(), 4);
  EXPECT_EQ(group[1]->WithLabelValues({"c"})->Value(), 600);
  const std::string_view two[] = {"x", "y"};
  EXPECT_FALSE(group[0]->GroupAdd(two, amounts));
}

// The readers of lines add to their series while reloads delete and reset them: every addition
// lands in a live series, exposed or already taken out.
TEST(PromVecGroup, AdditionsWhileSeriesAreDeletedAndReset) {
  auto group = NewCounterVecGroup({{"", "", "l", ""}, {"", "", "b", ""}}, {"k"});
  std::atomic<bool> done{false};
  std::thread remover([&] {
    for (int i = 0; !done; ++i) {
      if (i % 2 == 0) {
        group[0]->Reset();
      } else {
        (void)group[1]->Delete({{"k", "a"}});
      }
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 3; ++t) {
    adders.emplace_back([&, t] {
      // Thread 0 works on the key that Delete names, the other two on keys that only Reset takes
      // out. values is a view of key, so key has to live as long as the loop.
      const std::string key = t == 0 ? "a" : Sprintf("t%d", t);
      const std::string_view values[] = {key};
      const double amounts[] = {1, 10};
      for (int i = 0; i < 20000; ++i) {
        EXPECT_TRUE(group[0]->GroupAdd(values, amounts));
        if (auto held = group[1]->WithLabelValues(values)) held->Inc();
      }
    });
  }
  for (auto& a : adders) a.join();
  done = true;
  remover.join();
  // The resets discard an unpredictable share of the additions, so no exact total can be expected
  // here; the test rests on the GroupAdd results and on updates finding live memory.
  for (const auto& sample : group[1]->Collect()) EXPECT_GE(sample.value, 0);
}

TEST(PromRegistry, RefusesBadNamesAndDuplicates) {
  Registry r;
  EXPECT_TRUE(r.Register(NewCounterVec({"fernquill", "", "ok_total", ""}, {"a"})));
  auto dup = r.Register(NewCounterVec({"fernquill", "", "ok_total", ""}, {"a"}));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("duplicate metrics collector registration"));
  // A bad name shows when the vector is registered; making the vector gives no error.
  auto bad_label = r.Register(NewGaugeVec({"fernquill", "", "g", ""}, {"bad-label"}));
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error().message(),
            "\"bad-label\" is not a valid label name for metric \"fernquill_g\"");
  EXPECT_FALSE(r.Register(NewGaugeVec({"", "", "9lives", ""}, {})));
  EXPECT_FALSE(r.Register(NewGaugeVec({"", "", "g", ""}, {"a", "a"})));
  EXPECT_EQ(r.Size(), 1u);
}

// A registry with what the agent exposes: label values that need escaping, help text with a
// backslash and a line feed, series in both families, and special values.
std::string ExampleText() {
  Registry r;
  auto lines = NewCounterVec({"fernquill", "", "incoming_lines_total", "Count of incoming lines"},
                             {"logical_source"});
  auto files =
      NewGaugeVec({"fernquill", "", "open_files_total", "0 or 1 \\ Count\nif open"}, {"file_path"});
  EXPECT_TRUE(r.Register(lines));
  EXPECT_TRUE(r.Register(files));
  // The empty help text drops the HELP line. The labels are declared as b, a but printed in sorted
  // order, so the values "2", "1" come out as a="1",b="2".
  auto empty_help = NewGaugeVec({"fernquill", "", "rule_p95", ""}, {"b", "a"});
  EXPECT_TRUE(r.Register(empty_help));
  // A registered vector without series adds nothing to the text, not even its HELP and TYPE lines.
  auto unused = NewCounterVec({"fernquill", "", "unused_total", "never used"}, {"x"});
  EXPECT_TRUE(r.Register(unused));
  lines->WithLabelValues({"src \"quoted\""})->Add(3);
  lines->WithLabelValues({"C:\\logs\\app.log"})->Add(1);
  lines->WithLabelValues({"multi\nline"})->Add(1e21);
  files->WithLabelValues({"/var/log/a.log"})->Set(1);
  files->WithLabelValues({"/var/log/b.log"})->Set(-0.5);
  empty_help->WithLabelValues({"2", "1"})->Set(std::numeric_limits<double>::infinity());
  return r.Gather();
}

TEST(PromExposition, TextFormat) {
  // Series come out sorted by label value, not in the order they were made. The C++ literal
  // escapes once more: four backslashes here are two in the text and one in the value.
  EXPECT_EQ(ExampleText(),
            "# HELP fernquill_incoming_lines_total Count of incoming lines\n"
            "# TYPE fernquill_incoming_lines_total counter\n"
            "fernquill_incoming_lines_total{logical_source=\"C:\\\\logs\\\\app.log\"} 1\n"
            "fernquill_incoming_lines_total{logical_source=\"multi\\nline\"} 1e+21\n"
            "fernquill_incoming_lines_total{logical_source=\"src \\\"quoted\\\"\"} 3\n"
            "# HELP fernquill_open_files_total 0 or 1 \\\\ Count\\nif open\n"
            "# TYPE fernquill_open_files_total gauge\n"
            "fernquill_open_files_total{file_path=\"/var/log/a.log\"} 1\n"
            "fernquill_open_files_total{file_path=\"/var/log/b.log\"} -0.5\n"
            "# TYPE fernquill_rule_p95 gauge\n"
            "fernquill_rule_p95{a=\"1\",b=\"2\"} +Inf\n");
}

TEST(PromExposition, PromtoolAcceptsTheText) {
  const std::string promtool = testing::FindPromtool();
  FQ_REQUIRE_PEER(promtool, "promtool");
  EXPECT_TRUE(testing::PromtoolAccepts(promtool, ExampleText()));
  // And it does notice a broken line, so acceptance means something.
  EXPECT_FALSE(testing::PromtoolAccepts(promtool, "fernquill_x{a=\"b} 1\n"));
}

TEST(PromExposition, PythonParserReadsTheSameSeries) {
  const std::string python = testing::FindPythonParser();
  FQ_REQUIRE_PEER(python, "python3-prometheus-client");
  auto r = testing::PythonParse(python, ExampleText());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The parser undoes the escaping, so one value really breaks over two lines here. It takes
  // _total off a counter's family name but keeps it in the sample name; for the gauge
  // open_files_total the suffix stays in both. Values print as Python floats, as in 1.0 and inf.
  EXPECT_EQ(r.output,
            "fernquill_incoming_lines counter fernquill_incoming_lines_total "
            "{logical_source=C:\\logs\\app.log} 1.0\n"
            "fernquill_incoming_lines counter fernquill_incoming_lines_total "
            "{logical_source=multi\nline} 1e+21\n"
            "fernquill_incoming_lines counter fernquill_incoming_lines_total "
            "{logical_source=src \"quoted\"} 3.0\n"
            "fernquill_open_files_total gauge fernquill_open_files_total "
            "{file_path=/var/log/a.log} 1.0\n"
            "fernquill_open_files_total gauge fernquill_open_files_total "
            "{file_path=/var/log/b.log} -0.5\n"
            "fernquill_rule_p95 gauge fernquill_rule_p95 {a=1,b=2} inf\n");
}

TEST(PromHistogram, CumulativeBucketsSumAndCount) {
  Opts opts;
  opts.Name = "fernquill_query_seconds";
  opts.Help = "Query latency.";
  auto h = NewHistogramVec(opts, {0.1, 0.5, 1}, {"query"});
  ASSERT_NE(h->WithLabelValues({"q"}), nullptr);
  EXPECT_EQ(h->WithLabelValues({"q", "extra"}), nullptr);
  EXPECT_EQ(h->WithLabelValues({"\xff"}), nullptr);
  for (double v : {0.05, 0.1, 0.7, 3.0}) h->WithLabelValues({"q"})->Observe(v);
  // A histogram lookup returns a plain pointer, so h must outlive q.
  Histogram* q = h->WithLabelValues({"q"});
  // Bounds are inclusive and the counts cumulative: 0.05 and 0.1 fall under 0.1, nothing is added
  // up to 0.5, 0.7 brings the third up to 1, and 3.0 is counted only in +Inf, hence 2, 2, 3, 4.
  EXPECT_EQ(q->CumulativeCounts(), (std::vector<uint64_t>{2, 2, 3, 4}));
  EXPECT_EQ(q->Count(), 4u);
  EXPECT_DOUBLE_EQ(q->Sum(), 3.85);
  Registry r;
  ASSERT_TRUE(r.Register(h));
  const std::string text = r.Gather();
  // le comes after the vector's own labels, and the +Inf bucket must equal the count.
  EXPECT_EQ(text,
            "# HELP fernquill_query_seconds Query latency.\n"
            "# TYPE fernquill_query_seconds histogram\n"
            "fernquill_query_seconds_bucket{query=\"q\",le=\"0.1\"} 2\n"
            "fernquill_query_seconds_bucket{query=\"q\",le=\"0.5\"} 2\n"
            "fernquill_query_seconds_bucket{query=\"q\",le=\"1\"} 3\n"
            "fernquill_query_seconds_bucket{query=\"q\",le=\"+Inf\"} 4\n"
            "fernquill_query_seconds_sum{query=\"q\"} 3.85\n"
            "fernquill_query_seconds_count{query=\"q\"} 4\n");
  const std::string promtool = testing::FindPromtool();
  if (!promtool.empty()) {
    EXPECT_TRUE(testing::PromtoolAccepts(promtool, text));
  }
  const std::string python = testing::FindPythonParser();
  FQ_REQUIRE_PEER(python, "python3-prometheus-client");
  auto parsed = testing::PythonParse(python, text);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  EXPECT_THAT(parsed.output, HasSubstr("fernquill_query_seconds histogram fernquill_query_seconds_bucket {le=+Inf,query=q} 4.0"));
  EXPECT_THAT(parsed.output, HasSubstr("fernquill_query_seconds_count {query=q} 4.0"));
}

}  // namespace
}  // namespace fq::metrics::prom
