// The top-K processor on its own (standalone agent): record keys from capture groups, the K
// most frequent keys per interval, the strict lower limit, resets, eviction, and a reporter
// whose flusher stalls without holding up the input.
#include "fq/graph/processors/topk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/clock.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "support/capture_logger.h"
#include "support/eventually.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;

// Keeps the raw texts of every flushed item; can be made to stall until released.
class RawFlusher final : public Flusher {
 public:
  void Flush(const Context&, item::Items items, bool) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !stalled_; });
    for (auto& i : items) {
      auto* log = dynamic_cast<item::LogItem*>(i.get());
      raws_.emplace_back(log && log->GetRaw() ? std::string(*log->GetRaw()) : "?");
    }
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return raws_.size() >= n; });
    return raws_;
  }
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return calls_ >= n; });
  }
  void Stall(bool on) {
    std::lock_guard lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return raws_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> raws_;
  int calls_ = 0;
  bool stalled_ = false;
};

class TopKTest : public ::testing::Test {
 protected:
  std::shared_ptr<BufferProcessor> Make(TopKProcessorDef def) {
    if (!def.Pattern) {
      auto pm = text::patterns::NewPatternManager(R"((?P<user>[a-z]+) (?P<code>\d+))");
      EXPECT_TRUE(pm);
      def.Pattern = std::make_shared<const text::patterns::PatternManager>(std::move(*pm));
    }
    if (def.Interval == Duration(0)) def.Interval = 60s;
    auto made = NewTopKProcessor({"standalone", "tag", factory_, log_.logger, &clock_}, "n", def);
    EXPECT_TRUE(made) << made.error().message();
    auto p = *made;
    p->SetFlusher(&flusher_);
    p->Start(Background());
    EXPECT_TRUE(clock_.WaitForArmed(2));  // flush and eviction tickers
    return p;
  }
  ProcessResult Line(BufferProcessor& p, std::string_view raw, std::string_view group = "g") {
    ValueMap fq;
    fq.Set("__group_name", Value::Text(group));
    auto log = factory_->CreateLogItem(Value::Map(fq), raw, {});
    return p.Process(Background(), *log);
  }
  static int64_t GroupCount(BufferProcessor& p) {
    const fq::Health health = p.Health();  // Find points into it: keep it alive
    const Value* v = health.Metrics.Find("group_count");
    return v && v->AsInt64() ? *v->AsInt64() : -1;
  }
  static double Metric(const fq::Health& h, const std::string& key) {
    const Value* v = h.Metrics.Find(key);
    return v && v->AsFloat64() ? *v->AsFloat64() : -1;
  }

  test::CaptureLogger log_;
  FakeClock clock_;
  std::shared_ptr<item::Factory> factory_ =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  RawFlusher flusher_;
};

TEST_F(TopKTest, RecordKeysWithAndWithoutCaptureNames) {
  struct Case {
    bool exclude;
    std::string want;
  };
  const Case cases[] = {{false, "user:bob,code:200=2"}, {true, "bob,200=2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RawFlusher flusher;
    TopKProcessorDef def;
    def.K = 1;
    def.ExcludeCaptureNames = c.exclude;
    auto p = Make(def);
    p->SetFlusher(&flusher);
    for (auto line : {"bob 200", "bob 200", "ann 500"}) {
      auto r = Line(*p, line);
      EXPECT_TRUE(r.StopProcessing);
      EXPECT_FALSE(r.Error);
    }
    clock_.Advance(60s);
    EXPECT_EQ(flusher.WaitFor(1), std::vector<std::string>{c.want});
    p->Stop(Background());
    EXPECT_EQ(flusher.Now().size(), 1u) << "the final flush finds nothing left";
  }
}

TEST_F(TopKTest, LowerLimitIsStrictAndCountsRestartAfterEachFlush) {
  TopKProcessorDef def;
  def.K = 10;
  def.LowerLimit = 2;
  auto p = Make(def);
  for (int i = 0; i < 2; ++i) (void)Line(*p, "ann 1");
  for (int i = 0; i < 3; ++i) (void)Line(*p, "bob 1");
  clock_.Advance(60s);
  EXPECT_EQ(flusher_.WaitFor(1), std::vector<std::string>{"user:bob,code:1=3"});

  // Three more of bob after the flush: 3 again, not 6.
  for (int i = 0; i < 3; ++i) (void)Line(*p, "bob 1");
  clock_.Advance(60s);
  auto raws = flusher_.WaitFor(2);
  ASSERT_EQ(raws.size(), 2u);
  EXPECT_EQ(raws[1], "user:bob,code:1=3");
  p->Stop(Background());
}

TEST_F(TopKTest, MisfitsAndLifecycle) {
  TopKProcessorDef def;
  def.K = 1;
  auto p = Make(def);
  // No match: stop flag, nothing counted.
  auto r = Line(*p, "no digits here");
  EXPECT_TRUE(r.StopProcessing);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(Metric(p->Health(), "num_logs_processed_count"), 0);

  // No raw bytes: one miss and the last error.
  auto bare = factory_->CreateLogItem(Value(), std::nullopt, {});
  r = p->Process(Background(), *bare);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "log item does not have raw data");
  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("component"), Value("top_k_processor"));
  EXPECT_EQ(*h.Metrics.Find("last_error"), Value("log item does not have raw data"));
  EXPECT_EQ(Metric(h, "n-topk.miss_count.one_hour"), 1);

  p->Stop(Background());
  p->Stop(Background());
  r = Line(*p, "bob 1");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "top_k processor is not in running state");
  EXPECT_FALSE(r.StopProcessing);
  EXPECT_EQ(p->Health().Status, "nok");

  // Definitions without meaning are refused.
  def.K = -1;
  EXPECT_FALSE(NewTopKProcessor({"standalone", "tag", factory_, log_.logger, &clock_}, "n", def));
}

TEST_F(TopKTest, IdleGroupsAreEvictedAfterFiveMinutes) {
  TopKProcessorDef def;
  def.K = 1;
  def.Interval = 1h;  // no flush during the test
  auto p = Make(def);
  (void)Line(*p, "bob 1", "idle");
  clock_.Advance(300s);  // exactly 300 s old: kept
  (void)Line(*p, "ann 1", "busy");
  clock_.Advance(15s);  // more than 300 s old at this check: gone
  // The eviction runs on the processor's task: wait (bounded) until it has run.
  test::Eventually([&] { return GroupCount(*p) == 1; }, 20s);
  ASSERT_EQ(GroupCount(*p), 1);
  // Counts of an evicted group are lost with it; the final flush emits the busy group only.
  p->Stop(Background());
  EXPECT_EQ(flusher_.Now(), std::vector<std::string>{"user:ann,code:1=1"});
}

TEST_F(TopKTest, StalledFlusherDoesNotStallTheInput) {
  TopKProcessorDef def;
  def.K = 1;
  def.Interval = 10s;
  auto p = Make(def);
  flusher_.Stall(true);
  (void)Line(*p, "bob 1", "a");
  clock_.Advance(10s);
  ASSERT_TRUE(flusher_.WaitForCalls(1)) << "the reporter is inside the stalled flusher";
  // The inputs and the flush ticks go on while the reporter is stuck.
  for (int interval = 0; interval < 3; ++interval) {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(Line(*p, "ann 2", "a").StopProcessing);
    clock_.Advance(10s);
  }
  EXPECT_EQ(Metric(p->Health(), "n-topk.hit_count.one_hour"), 3001);
  flusher_.Stall(false);
  p->Stop(Background());
  auto raws = flusher_.Now();
  ASSERT_GE(raws.size(), 2u);
  EXPECT_EQ(raws.front(), "user:bob,code:1=1");
  EXPECT_EQ(raws.back().rfind("user:ann,code:2=", 0), 0u) << "the latest counts reach it";
}

}  // namespace
}  // namespace fq::graph::processors

namespace fq::graph::processors {
namespace {

// A node's records carry capture names only when its pattern is made of named groups alone, as
// the pattern's text reads; the node can always turn them off.
TEST(TopKNode, CaptureNamesFollowThePatternText) {
  const struct {
    std::string pattern;
    bool exclude_set;
    bool excluded;
  } cases[] = {
      {R"((?P<user>\w+):(?P<id>\d+))", false, false},
      {R"((?P<user>\w+):(?P<id>\d+))", true, true},
      {R"((?P<user>\w+)-(\d+))", false, true},
      {R"(\d+)", false, true},  // no group at all
      {R"((?P<a>x)(?:y))", false, false},
      {R"((?P<a>x)\(y\))", false, true},  // an escaped parenthesis reads as a group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    config::v3::Node node;
    node.Name = "top";
    node.Type = "top_k";
    node.Pattern = c.pattern;
    node.TopK.K = 3;
    node.TopK.ExcludeCaptureNames = c.exclude_set;
    auto def = TopKDefFromNode(node);
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_EQ(def->ExcludeCaptureNames, c.excluded);
  }
}

}  // namespace
}  // namespace fq::graph::processors
