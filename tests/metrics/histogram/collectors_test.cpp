#include "fq/metrics/histogram/collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fq::metrics::histogram {
namespace {

// Remembers every call it receives, in order.
class RecordingCollector final : public StatCollector {
 public:
  struct Call {
    std::string op, name;
    double value = 0;
    int64_t ts = 0;
    std::vector<KeyVal> attrs;
  };
  void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override {
    calls.push_back({"Enqueue", item.Name, item.Value, item.Timestamp, attrs});
  }
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<KeyVal>& attrs) override {
    for (const auto& [k, v] : stats) calls.push_back({"EnqueueAll", k, v, 0, attrs});
  }
  std::optional<StatMap> Peek() override {
    ++peeks;
    return StatMap{};
  }
  std::vector<Call> calls;
  int peeks = 0;
};

const std::vector<KeyVal> kA1 = {{"a", "1"}};
const std::vector<KeyVal> kB2 = {{"b", "2"}};

TEST(StatCollectors, SelectiveKeepsTheLaterValueOfANameWithItsAttributes) {
  SelectiveCollector selective(nullptr, {});
  selective.Enqueue({"x.count", 1, 5}, kA1);
  selective.EnqueueAll({{"x.count", 2}, {"y.sum", 3}}, kB2);
  selective.Enqueue({"y.sum", 4, 6}, kA1);
  auto got = selective.Peek();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("x.count")->Value, 2);
  EXPECT_EQ(got->at("x.count")->Attrs, kB2);
  EXPECT_EQ(got->at("y.sum")->Value, 4);
  EXPECT_EQ(got->at("y.sum")->Attrs, kA1);
}

// Two roll-ups that reach the buffer before its consumer peeks (a flush held up by a slow
// output) lose nothing of the additive statistics.
TEST(StatCollectors, IntermediateCombinesReportsWaitingForTheSamePeek) {
  IntermediateCollector intermediate;
  intermediate.Enqueue({"x.count", 1, 5}, kA1);
  intermediate.EnqueueAll(
      {{"x.count", 2}, {"y.sum", 3}, {"x.min", 4}, {"x.max", 4}, {"x.avg", 4}, {"x.p99", 4}}, kB2);
  intermediate.EnqueueAll({{"y.sum", 4}, {"x.min", 2}, {"x.max", 9}, {"x.avg", 6}, {"x.p99", 7}},
                          kA1);
  auto got = intermediate.Peek();
  ASSERT_TRUE(got);
  const std::map<std::string, double> want = {{"x.count", 3}, {"y.sum", 7}, {"x.min", 2},
                                              {"x.max", 9},   {"x.avg", 6}, {"x.p99", 7}};
  ASSERT_EQ(got->size(), want.size());
  for (const auto& [name, value] : want) EXPECT_EQ(got->at(name)->Value, value) << name;
  EXPECT_EQ(got->at("x.count")->Attrs, kB2);
  EXPECT_EQ(got->at("y.sum")->Attrs, kA1);
  // The next Peek starts afresh.
  intermediate.Enqueue({"x.count", 5, 7}, {});
  EXPECT_EQ(intermediate.Peek()->at("x.count")->Value, 5);
}

TEST(StatCollectors, IntermediatePeekDrainsWhileSelectivePeekKeeps) {
  IntermediateCollector intermediate;
  SelectiveCollector selective(nullptr, {});
  intermediate.Enqueue({"x", 1, 0}, {});
  selective.Enqueue({"x", 1, 0}, {});
  auto first = intermediate.Peek();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  auto second = intermediate.Peek();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  // The first map stays readable after the collector moved on.
  intermediate.Enqueue({"x", 9, 0}, {});
  EXPECT_EQ(first->at("x")->Value, 1);

  EXPECT_EQ(selective.Peek()->size(), 1u);
  EXPECT_EQ(selective.Peek()->at("x")->Value, 1);
}

// Every statistic adds up until the next Peek, with the latest report's attributes; the
// reader is told each time the collector comes to hold something, and at once when it does
// already. The other collectors cannot tell.
TEST(StatCollectors, AccumulatingAddsUpAndTellsWhenItHoldsSomething) {
  AccumulatingCollector c;
  c.Enqueue({"x.avg", 2, 0}, kA1);
  int told = 0;
  EXPECT_TRUE(c.TellWhenReady([&] { ++told; }));
  EXPECT_EQ(told, 1);  // it held something already
  c.EnqueueAll({{"x.avg", 3}, {"y.count", 1}}, kB2);
  EXPECT_EQ(told, 1);  // still holding: nothing more to tell
  auto got = c.Peek();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("x.avg")->Value, 5);
  EXPECT_EQ(got->at("x.avg")->Attrs, kB2);
  EXPECT_EQ(got->at("y.count")->Value, 1);
  EXPECT_TRUE(c.Peek()->empty());
  c.EnqueueAll({}, kA1);  // nothing reported: nothing held
  EXPECT_EQ(told, 1);
  c.Enqueue({"y.count", 4, 0}, {});
  EXPECT_EQ(told, 2);
  EXPECT_EQ(c.Peek()->at("y.count")->Value, 4);

  for (std::shared_ptr<StatCollector> other :
       {std::shared_ptr<StatCollector>(std::make_shared<IntermediateCollector>()),
        std::shared_ptr<StatCollector>(std::make_shared<NoOpStatCollector>())}) {
    other->Enqueue({"x.count", 1, 0}, {});
    EXPECT_FALSE(other->TellWhenReady([&] { ++told; }));
  }
  EXPECT_EQ(told, 2);
}

TEST(StatCollectors, SelectivePassesOnlyAllowlistedNames) {
  auto next = std::make_shared<RecordingCollector>();
  SelectiveCollector c(next, {"r.ratio", "r.anomaly1"});
  c.Enqueue({"r.ratio", 0.5, 77}, kA1);
  c.Enqueue({"r.count", 3, 78}, kA1);
  c.EnqueueAll({{"r.anomaly1", 1.5}, {"r.sum", 9}}, kB2);

  ASSERT_EQ(next->calls.size(), 2u);
  // From Enqueue: its own timestamp and attributes.
  EXPECT_EQ(next->calls[0].op, "Enqueue");
  EXPECT_EQ(next->calls[0].name, "r.ratio");
  EXPECT_EQ(next->calls[0].ts, 77);
  EXPECT_EQ(next->calls[0].attrs, kA1);
  // From EnqueueAll: one Enqueue per name, timestamp 0 and no attributes.
  EXPECT_EQ(next->calls[1].op, "Enqueue");
  EXPECT_EQ(next->calls[1].name, "r.anomaly1");
  EXPECT_EQ(next->calls[1].value, 1.5);
  EXPECT_EQ(next->calls[1].ts, 0);
  EXPECT_TRUE(next->calls[1].attrs.empty());
  // Names outside the allowlist are still visible through Peek.
  EXPECT_EQ(c.Peek()->size(), 4u);
}

TEST(StatCollectors, DispatchFansOutAndPeeksOnlyItsInternalCollector) {
  auto internal = std::make_shared<RecordingCollector>();
  auto t1 = std::make_shared<RecordingCollector>();
  auto t2 = std::make_shared<RecordingCollector>();
  DispatchCollector d({t1, t2}, internal);

  d.Enqueue({"x", 1, 5}, kA1);
  d.EnqueueAll({{"y", 2}}, kB2);

  ASSERT_EQ(internal->calls.size(), 2u);
  EXPECT_TRUE(internal->calls[0].attrs.empty());  // Enqueue: internal without attributes
  EXPECT_EQ(internal->calls[1].attrs, kB2);       // EnqueueAll: internal with them
  for (const auto& t : {t1, t2}) {
    ASSERT_EQ(t->calls.size(), 2u);
    EXPECT_EQ(t->calls[0].attrs, kA1);
    EXPECT_EQ(t->calls[1].attrs, kB2);
  }
  ASSERT_TRUE(d.Peek());
  EXPECT_EQ(internal->peeks, 1);
  EXPECT_EQ(t1->peeks + t2->peeks, 0);
}

}  // namespace
}  // namespace fq::metrics::histogram
