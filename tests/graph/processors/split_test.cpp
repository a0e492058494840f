// Splitting raw bytes at a literal delimiter: every piece, empty ones included, becomes a copy
// of the item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fq/graph/processors/split/delimiter.h"
#include "graph/processors/fixture.h"
#include "graph/processors/health_values.h"

namespace fq::graph::processors {
namespace {

using ::testing::ElementsAreArray;
using testing::HealthNum;

TEST(SplitWithDelimiter, PiecesKeepEmptyOnesAndNeverOverlap) {
  struct Case {
    std::string raw, delimiter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no delimiter here", ",", {"no delimiter here"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"", ",", {""}},
      {"a|||b", "||", {"a", "|b"}},
      {"x\r\ny", "\r\n", {"x", "y"}},
      // An empty delimiter cuts every character, a stray byte counting as one.
      {"h\xC3\xA9\xFF", "", {"h", "\xC3\xA9", "\xFF"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw + " / " + c.delimiter);
    testing::ProcessorRun run;
    auto p = NewDelimiterProcessor(run.View(), "split", c.delimiter);
    ASSERT_TRUE(p);
    auto item = run.Log(c.raw);
    item->GetData()->Set("keep", Value("me"));
    auto result = (*p)->Process(Background(), *item);
    EXPECT_FALSE(result.StopProcessing);
    EXPECT_FALSE(result.Error);
    std::vector<std::string> got;
    for (auto& copy : result.Items) {
      got.push_back(run.Raw(*copy));
      ASSERT_NE(copy->GetData()->Find("keep"), nullptr);
      EXPECT_EQ(copy->Size().Raw().Bytes(), static_cast<int64_t>(got.back().size()));
    }
    EXPECT_THAT(got, ElementsAreArray(c.want));
    // The input item itself is left as it was.
    EXPECT_EQ(run.Raw(*item), c.raw);
    EXPECT_EQ(HealthNum((*p)->Health(), "num_logs_processed_count"), 1);
  }
}

// The pieces replace the line, so they hold its acknowledgement: the input's share is done only
// when the last piece is.
TEST(SplitWithDelimiter, PiecesHoldTheLinesAcknowledgement) {
  testing::ProcessorRun run;
  auto p = NewDelimiterProcessor(run.View(), "split", ",");
  ASSERT_TRUE(p);
  bool done = false;
  auto ack = std::make_shared<model::Completion>([&](bool) { done = true; });
  auto item = run.Log("a,b");
  item->SetAck(ack);
  ack.reset();
  auto result = (*p)->Process(Background(), *item);
  ASSERT_EQ(result.Items.size(), 2u);
  item.reset();
  EXPECT_FALSE(done);
  result.Items.front().reset();
  EXPECT_FALSE(done);
  result.Items.clear();
  EXPECT_TRUE(done);
}

TEST(SplitWithDelimiter, CopiesOfALongLineGoTheirOwnWays) {
  // Lines past the inline size share their bytes between copies until one is replaced.
  const std::string first(40, 'a'), second(40, 'b');
  for (const std::string& raw : {first, first + "\n" + second}) {
    SCOPED_TRACE(raw.size());
    testing::ProcessorRun run;
    auto p = NewDelimiterProcessor(run.View(), "split", "\n");
    ASSERT_TRUE(p);
    auto item = run.Log(raw);
    auto result = (*p)->Process(Background(), *item);
    ASSERT_FALSE(result.Items.empty());
    EXPECT_EQ(run.Raw(*result.Items.front()), first);
    EXPECT_EQ(result.Items.front()->Size().Raw().Bytes(), 40);
    EXPECT_EQ(result.Items.front()->Size().Full().Bytes(),
              item->Size().Full().Bytes() - static_cast<int64_t>(raw.size()) + 40);
    auto* copy = dynamic_cast<item::LogItem*>(result.Items.front().get());
    ASSERT_NE(copy, nullptr);
    copy->UpdateRaw("replaced");
    EXPECT_EQ(run.Raw(*item), raw);
    if (result.Items.size() > 1) {
      EXPECT_EQ(run.Raw(*result.Items[1]), second);
    }
  }
}

// A line given up to the split that holds no delimiter goes on as its own contents; a line
// only lent, or shared by a fan-out, as a copy. Either way the line lent keeps what its caller
// meters (its size record), whatever happens to the piece, and the piece holds its
// acknowledgement and fields.
TEST(SplitWithDelimiter, AGivenUpLineWithoutDelimiterGoesOnAsItsOwnContents) {
  struct Case {
    std::string name;
    bool given_up, shared, decorated, taken;
  };
  const Case cases[] = {
      {"given up", true, false, false, true},
      {"lent", false, false, false, false},
      {"given up, shared", true, true, false, false},
      // the input's decorator around the line: the piece goes on without it, as a copy does
      {"given up, decorated", true, false, true, true},
      {"lent, decorated", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessorRun run;
    auto p = NewDelimiterProcessor(run.View(), "split", ",");
    ASSERT_TRUE(p);
    const std::string raw(48, 'r');
    std::unique_ptr<item::Item> item = run.Log(raw);
    if (c.decorated) {
      item = std::make_unique<item::Decorator>(item::Decorator::Kind::kMessage, std::move(item));
    }
    item->GetData()->Set("keep", Value("me"));
    auto ack = std::make_shared<model::Completion>([](bool) {});
    item->SetAck(ack);
    if (c.shared) item->SetFlag(item::kFlagIsShared, Value(true));
    if (c.given_up) item->GiveUp();
    const ValueMap* data = item->GetData();
    const int64_t full = item->Size().Full().Bytes();
    auto result = (*p)->Process(Background(), *item);
    ASSERT_EQ(result.Items.size(), 1u);
    auto* piece = dynamic_cast<item::LogItem*>(result.Items.front().get());
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(run.Raw(*piece), raw);
    EXPECT_EQ(piece->Ack(), item->Ack());
    EXPECT_NE(piece->GetData()->Find("keep"), nullptr);
    EXPECT_EQ(piece->GetData() == data, c.taken);
    EXPECT_EQ(piece->Size().Full().Bytes(), full);
    piece->UpdateRaw("changed");
    EXPECT_EQ(item->Size().Full().Bytes(), full);
    if (!c.taken) {
      EXPECT_EQ(run.Raw(*item), raw);
    }
    EXPECT_EQ(HealthNum((*p)->Health(), "num_logs_processed_count"), 1);
  }
}

TEST(SplitWithDelimiter, MetricsAndLinesWithoutBytesAreMisses) {
  testing::ProcessorRun run;
  auto p = NewDelimiterProcessor(run.View(), "split", ",");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "split-split-with-delimiter-processor");
  auto metric = run.Metric();
  auto dropped = (*p)->Process(Background(), *metric);
  EXPECT_TRUE(dropped.StopProcessing);
  EXPECT_FALSE(dropped.Error);

  auto bare = run.Log(std::nullopt);
  auto failed = (*p)->Process(Background(), *bare);
  EXPECT_TRUE(failed.StopProcessing);
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->message(), "failed to get raw data");

  auto h = (*p)->Health();
  EXPECT_EQ(HealthNum(h, "hit_ratio_last_one_hour"), 0);
  EXPECT_EQ(HealthNum(h, "num_logs_processed_count"), 2);
  EXPECT_EQ(h.Metrics.Find("last_error"), nullptr);
}

}  // namespace
}  // namespace fq::graph::processors
