// OpenTSDB put lines become metric items.
#include "fq/graph/processors/opentsdb/opentsdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "graph/processors/fixture.h"

namespace fq::graph::processors::opentsdb {
namespace {

using ::testing::HasSubstr;

// Runs raw log lines through the OpenTSDB processor and compares the metric item that comes out
// with an expected name, time, value and tag set. Each case ends in one of three ways: an error, a
// silent drop with no items, or exactly one metric. The loop checks them in that order and leaves
// early for the first two. The hit and miss counters tell the three apart.
struct Metric {
  std::string name;
  int64_t timestamp_ms;
  double value;
  std::map<std::string, std::string> tags;
};

std::map<std::string, std::string> UserTexts(const item::Item& item) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *item.GetData()) {
    // Keys with a leading underscore and values that are not text are left out, so what remains
    // can be compared with the expected tags alone.
    if (!k.starts_with("_") && v.AsText()) out[k] = std::string(*v.AsText());
  }
  return out;
}

TEST(OpenTSDB, ParsesPutLines) {
  struct Case {
    std::string name;
    std::string raw;
    TextMap attributes;
    std::optional<Metric> want;  // nullopt: dropped silently
    std::string error;           // substring of a failure
  };
  // Timestamps in seconds are scaled to milliseconds, so 10 becomes 10000, while the 13-digit
  // 1700000000123 is kept as it is. A tag piece with two equals signs, a=b=c, is skipped and ok=1
  // after it still counts.
  const Case cases[] = {
      {"full",
       "put sys.cpu 1700000000 42.5 host=a dc=b",
       {},
       Metric{"sys.cpu", 1700000000000, 42.5, {{"dc", "b"}, {"host", "a"}}},
       ""},
      {"no tags", "put m 1700000000 1", {}, Metric{"m", 1700000000000, 1, {}}, ""},
      {"milliseconds", "put m 1700000000123 1", {}, Metric{"m", 1700000000123, 1, {}}, ""},
      {"prefix then white space",
       "<13>Jan 1 host: put m 10 2e3 k=v",
       {},
       Metric{"m", 10000, 2000, {{"k", "v"}}},
       ""},
      {"second line", "header\nput m 10 2", {}, Metric{"m", 10000, 2, {}}, ""},
      {"bad tag piece skipped",
       "put m 10 2 a=b=c ok=1",
       {},
       Metric{"m", 10000, 2, {{"ok", "1"}}},
       ""},
      {"attribute wins",
       "put m 10 2 host=a",
       {{"host", "web1"}},
       Metric{"m", 10000, 2, {{"host", "web1"}}},
       ""},
      {"two spaces", "put  m 10 2", {}, std::nullopt, ""},
      {"inside a word", "output x 1 2", {}, std::nullopt, ""},
      {"no put", "just a log line", {}, std::nullopt, ""},
      {"fractional timestamp",
       "put m 1700000000.5 1",
       {},
       std::nullopt,
       "invalid timestamp value: \"1700000000.5\""},
      {"both bad",
       "put m abc xyz",
       {},
       std::nullopt,
       "err: 2 errors occurred:\n\t- invalid timestamp value: \"abc\"\n\t- invalid metric value: "
       "\"xyz\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run and processor for each case keep the counters at zero to start with, so the exact
    // counts below hold.
    testing::ProcessorRun run;
    auto p = NewProcessor(run.View(), "ot");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "ot-opentsdb-processor");
    auto item =
        run.factory->CreateLogItem(Value(ValueMap{{"source_name", Value("s")}}), c.raw, TextMap{});
    // Set on the item's data before processing; in the case "attribute wins" host=web1 therefore
    // meets the tag host=a and is the one kept.
    for (const auto& [k, v] : c.attributes) item->GetData()->Set(k, Value(v));
    auto r = (*p)->Process(Background(), *item);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.Err());
      EXPECT_THAT(r.Err()->message(),
                  HasSubstr("failed to generate metric item from OpenTSDB entry: " + c.raw +
                            " for processor: ot-opentsdb-processor, err: "));
      EXPECT_THAT(r.Err()->message(), HasSubstr(c.error));
      EXPECT_EQ((*p)->Count(frame::kMissCount), 1);
      continue;
    }
    EXPECT_FALSE(r.Err());
    // True for a dropped line and for a parsed one: the log item never continues, and a metric
    // travels in MultiItems instead.
    EXPECT_TRUE(r.ShouldStop());
    if (!c.want) {
      EXPECT_TRUE(r.MultiItems().empty());
      // A line without a usable put command counts neither as a miss nor as a hit, unlike a put
      // with bad numbers, which is a miss.
      EXPECT_EQ((*p)->Count(frame::kMissCount), 0);
      EXPECT_EQ((*p)->Count(frame::kHitCount), 0);
      continue;
    }
    ASSERT_EQ(r.MultiItems().size(), 1u);
    auto metric = run.factory->NewMetricItem(*r.MultiItems()[0]);
    ASSERT_TRUE(metric);
    EXPECT_EQ((*metric)->GetName(), c.want->name);
    EXPECT_EQ((*metric)->GetValue(), c.want->value);
    EXPECT_EQ((*metric)->GetStatType(), "value");
    EXPECT_EQ((*metric)->GetTimestamp(), c.want->timestamp_ms);
    EXPECT_EQ(UserTexts(*r.MultiItems()[0]), c.want->tags);
    ASSERT_NE((*metric)->GetFqMap(), nullptr);
    // The source map given to the log item must reach the metric made from it.
    EXPECT_EQ(*(*metric)->GetFqMap()->Find("source_name"), Value("s"));
    EXPECT_EQ((*p)->Count(frame::kHitCount), 1);
  }
}

}  // namespace
}  // namespace fq::graph::processors::opentsdb
