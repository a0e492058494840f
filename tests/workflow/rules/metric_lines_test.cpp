/*
 * Checks two processors that turn log lines into metric items: one reads OpenTSDB put lines, the
 * other runs a script on the line. Each case builds a processor on a fresh Env and an Items
 * collector, processes one or two lines, then compares the collected items with the counters in
 * Health. Metric names gain the prefix "g1|", timestamps end up in nanoseconds, and a line that
 * yields no metric still passes on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/rules/rules.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps every item enqueued, with its attributes.
class Items final : public hist::StatCollector {
 public:
  struct Got {
    hist::Item item;
    std::vector<hist::KeyVal> attrs;
  };
  // Stores copies, since both arguments are references that need not outlive the call.
  void Enqueue(const hist::Item& item, const std::vector<hist::KeyVal>& attrs) override {
    got.push_back({item, attrs});
  }
  // Batches are dropped on purpose. A processor that sent its metrics this way would leave got
  // empty and fail the size checks.
  void EnqueueAll(const std::map<std::string, double>&, const std::vector<hist::KeyVal>&) override {
  }
  std::optional<std::map<std::string, std::shared_ptr<hist::Stat>>> Peek() override {
    return std::nullopt;
  }
  std::vector<Got> got;
};

using KV = hist::KeyVal;

// A put form may start anywhere in the line. It needs a name, a whole-number timestamp and a
// numeric value; the tags are optional.
TEST(OpenTSDBProcessor, ReadsPutLines) {
  struct Case {
    std::string line;
    bool enqueued;
    std::string name;
    int64_t ts_ns;
    double value;
    std::vector<KV> tags;
  };
  // Small timestamps are seconds and large ones milliseconds: 1000 × 10^9 gives 10^12 ns, and
  // 1700000000123 is multiplied by 10^6. A tag must have exactly one equals sign, so "a=b=c" and
  // "x" are skipped while "y=z" after them is kept. A bad tag does not cost the metric; a bad
  // timestamp or value does.
  const Case cases[] = {
      {"put sys.cpu.user 1000 42.5 host=web01 cpu=0",
       true,
       "g1|sys.cpu.user",
       1000'000'000'000,
       42.5,
       {{"host", "web01"}, {"cpu", "0"}}},
      {"before put m 1000 42", true, "g1|m", 1000'000'000'000, 42, {}},
      {"put m 1700000000123 1", true, "g1|m", 1700000000123'000'000, 1, {}},  // milliseconds
      {"put m 1000 1 a=b=c x y=z", true, "g1|m", 1000'000'000'000, 1, {{"y", "z"}}},
      {"put a 1 1 put b 2 2", true, "g1|a", 1'000'000'000, 1, {}},  // the first form only
      {"put m 1000.5 42", false, "", 0, 0, {}},
      {"put m 1000 abc", false, "", 0, 0, {}},
      {"nothing here", false, "", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Env env;
    auto sc = std::make_shared<Items>();
    auto p = NewOpenTSDBProcessor(env.Static(), "wf-src-rule", "g1", sc);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "wf-src-rule-open-tsdb-processor");
    auto log = Raw(c.line);
    EXPECT_FALSE((*p)->Process(log).StopProcessing);
    auto h = (*p)->Health();
    if (!c.enqueued) {
      EXPECT_THAT(sc->got, IsEmpty());
      // Tells a malformed put line from one with no put at all. The first is an error and counts
      // as processed; the second is ignored and leaves both counters at 0.
      const bool put = c.line.starts_with("put");
      EXPECT_EQ(Num(h, "error.count"), put ? 1 : 0);
      EXPECT_EQ(Num(h, "num_logs_processed_count"), put ? 1 : 0);
      if (put) {
        EXPECT_TRUE(env.log->Has("failed to parse metrics from " + c.line +
                                 " value with OpenTSDB processor wf-src-rule-open-tsdb-processor"));
        EXPECT_THAT(std::string(*h.Metrics.Find("last_error")->AsText()), HasSubstr(c.line));
      }
      continue;
    }
    ASSERT_EQ(sc->got.size(), 1u);
    EXPECT_EQ(sc->got[0].item.Name, c.name);
    EXPECT_EQ(sc->got[0].item.Timestamp, c.ts_ns);
    EXPECT_EQ(sc->got[0].item.Value, c.value);
    EXPECT_THAT(sc->got[0].attrs, ::testing::UnorderedElementsAreArray(c.tags));
    EXPECT_EQ(Num(h, "success.count"), 1);
    EXPECT_EQ(h.Metrics.Find("component")->AsText(), "open_tsdb_processor");
  }
}

// The script must turn log into an object with a text name and a numeric value. Timestamp and tags
// are optional.
TEST(LogToMetricJavascriptTransformer, ScriptMakesOneMetricPerLine) {
  struct Case {
    std::string script;
    bool enqueued;
    double value;
    int64_t ts_ns;
    std::vector<KV> tags;
    // Part of the expected log message, used only by the cases that enqueue nothing.
    std::string error;
  };
  // A value may be a number or numeric text, but not a boolean. A timestamp of 1.5 is ignored,
  // leaving 0, and the metric is kept. Tags of other types become text: 1000000 stays plain,
  // 1500000.5 turns into 1.5000005e+06, nested keys are sorted and null reads "<nil>". The last
  // script returns text instead of an object, which fails the transformation.
  const Case cases[] = {
      {"log = {name: 'latency', value: 12.5}", true, 12.5, 0, {}, ""},
      {"log = {name: 'latency', value: '12.5'}", true, 12.5, 0, {}, ""},
      {"log = {name: 'latency', value: true}",
       false,
       0,
       0,
       {},
       "failed to parse metrics from map[name:latency value:true] value with processor"},
      {"log = {name: 'latency', value: 1, timestamp: 1000}", true, 1, 1000'000'000'000, {}, ""},
      {"log = {name: 'latency', value: 1, timestamp: 1700000000123}",
       true,
       1,
       1700000000123'000'000,
       {},
       ""},
      {"log = {name: 'latency', value: 1, timestamp: 1.5}", true, 1, 0, {}, ""},
      {"log = {name: 'latency', value: 1, timestamp: '1000'}", true, 1, 1000'000'000'000, {}, ""},
      {"log = {name: 'latency', value: 1, tags: {i: 1000000, f: 1500000.5, e: 2.5e-7, s: 'x', "
       "m: {b: 2, a: 1}, z: null, t: true}}",
       true,
       1,
       0,
       {{"i", "1000000"},
        {"f", "1.5000005e+06"},
        {"e", "2.5e-07"},
        {"s", "x"},
        {"m", "map[a:1 b:2]"},
        {"z", "<nil>"},
        {"t", "true"}},
       ""},
      {"log = {name: 7, value: 1}", false, 0, 0, {}, "failed to parse metrics from"},
      {"log = log + '!'",
       false,
       0,
       0,
       {},
       "failed to perform log to metric javascript transformation on a line with processor "
       "wf-src-rule-log-to-metric-javascript-transformer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Env env;
    auto sc = std::make_shared<Items>();
    auto p = NewLogToMetricJavascriptTransformer(env.Static(), "wf-src-rule", "g1", c.script, sc);
    ASSERT_TRUE(p);
    frame::NoOpHead head;
    ASSERT_TRUE((*p)->Start(head));
    // Two lines show that the script starts from the new line each time, and that a failure is
    // logged and counted again for the second one.
    for (int i = 0; i < 2; ++i) {
      auto log = Raw("a line");
      EXPECT_FALSE((*p)->Process(log).StopProcessing);
    }
    auto h = (*p)->Health();
    if (!c.enqueued) {
      EXPECT_THAT(sc->got, IsEmpty());
      EXPECT_EQ(env.log->Count(c.error), 2u);  // every failing line, no throttle
      EXPECT_EQ(Num(h, "error.count"), 2);
      continue;
    }
    ASSERT_EQ(sc->got.size(), 2u);
    EXPECT_EQ(sc->got[0].item.Name, "g1|latency");
    EXPECT_EQ(sc->got[0].item.Value, c.value);
    EXPECT_EQ(sc->got[0].item.Timestamp, c.ts_ns);
    EXPECT_THAT(sc->got[0].attrs, ::testing::UnorderedElementsAreArray(c.tags));
    EXPECT_EQ(Num(h, "success.count"), 2);
    EXPECT_EQ(h.Metrics.Find("component")->AsText(), "log_to_metric_javascript");
    ASSERT_TRUE((*p)->Stop(Background()));
  }
}

}  // namespace
}  // namespace fq::workflow::rules::test
