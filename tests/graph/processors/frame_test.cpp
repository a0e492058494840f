// The shared body of the streaming processors: names, counters over the one-hour window, the
// idempotent lifecycle, the last error and the log-line view.
#include "fq/graph/processors/frame/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "graph/processors/fixture.h"

namespace fq::graph::processors::frame {
namespace {

using ::testing::HasSubstr;

const FrameDef kProbeDef{.suffix = "-probe", .component = "probe"};

// Fails lines that read "bad", passes the others.
class Probe final : public StreamProcessor {
 public:
  using StreamProcessor::StreamProcessor;
  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ViewLogLine(item);
    if (!line) return std::move(line.error());
    if (line->raw == "bad") {
      auto err = Error("bad line");
      KeepTrack(err);
      return Failure(err);
    }
    Hit();
    return Pass();
  }
};

std::shared_ptr<Probe> NewProbe(testing::ProcessorRun& run, const FrameDef& def = kProbeDef) {
  auto f = NewFrame(run.View(), "checkout", def);
  EXPECT_TRUE(f) << f.error().message();
  return std::make_shared<Probe>(std::move(*f));
}

double Num(const fq::Health& h, std::string_view key) {
  auto* v = h.Metrics.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->AsFloat64() ? *v->AsFloat64() : -1;
}

std::string Text(const fq::Health& h, std::string_view key) {
  auto* v = h.Metrics.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
}

TEST(Frame, NamesAndLabelsFollowTheNodeName) {
  testing::ProcessorRun run;
  auto f = NewFrame(run.View(), "checkout",
                    {.suffix = "-base64-decoder", .component = "base64_decoder"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "checkout-base64-decoder");
  ASSERT_EQ(f->counters.size(), 2u);
  EXPECT_EQ(f->counters[0].second->Label(), "checkout-base64-decoder.hit_count.one_hour");
  EXPECT_EQ(f->counters[1].second->Label(), "checkout-base64-decoder.miss_count.one_hour");
  auto attr = f->counters[0].second->Attr();
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->SourceType, "agent");
  EXPECT_THAT(attr->Source, HasSubstr("tag|stat|"));

  auto ten = NewFrame(run.View(), "r",
                      {.suffix = "-router",
                       .component = "router",
                       .counters = {{"last_ten_min_err_count", metrics::kTenMinutes}}});
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->counters[0].second->Label(), "r-router.last_ten_min_err_count.ten_minutes");
}

TEST(Frame, FreshProcessorReportsEmptyFigures) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  auto h = p->Health();
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(*h.Metrics.Find("running"), Value(false));
  EXPECT_EQ(Text(h, "component"), "probe");
  EXPECT_EQ(Num(h, kRatioKey), 0);
  EXPECT_EQ(Num(h, kProcessedKey), 0);
  EXPECT_EQ(Text(h, kLastErrorKey), "<nil>");
}

TEST(Frame, CountsResultsAndKeepsTheLastError) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  p->Start(Background());
  struct Case {
    std::optional<std::string_view> raw;  // nullopt: no raw bytes
    bool metric;
    bool stop;
    std::string error;
  };
  const Case cases[] = {
      {"good", false, false, ""},
      {"bad", false, true, "bad line"},
      {std::nullopt, false, true, "failed to get raw data"},
      {"", true, true, ""},  // another data type: dropped silently
      {"good", false, false, ""},
  };
  for (const auto& c : cases) {
    auto item = c.metric ? run.Metric() : run.Log(c.raw);
    auto r = p->Process(Background(), *item);
    EXPECT_EQ(r.ShouldStop(), c.stop);
    EXPECT_EQ(r.Err() ? r.Err()->message() : "", c.error);
  }
  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(Num(h, kProcessedKey), 5);
  EXPECT_DOUBLE_EQ(Num(h, kRatioKey), 2.0 / 5.0);
  // Only the work's own failure is recorded; later successes leave it.
  EXPECT_EQ(Text(h, kLastErrorKey), "bad line");
  EXPECT_EQ(run.log.Count("WARN"), 0u);
}

TEST(Frame, WindowForgetsAfterAnHour) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  auto item = run.Log("good");
  p->Process(Background(), *item);
  EXPECT_EQ(Num(p->Health(), kProcessedKey), 1);
  run.clock.Advance(std::chrono::minutes(61));
  auto h = p->Health();
  EXPECT_EQ(Num(h, kProcessedKey), 0);
  EXPECT_EQ(Num(h, kRatioKey), 0);
}

TEST(Frame, StartAndStopAreIdempotent) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  p->Stop(Background());  // never started: nothing happens
  EXPECT_EQ(run.log.Count("checkout-probe stopped"), 0u);
  p->Start(Background());
  p->Start(Background());
  EXPECT_EQ(run.log.Count("checkout-probe started"), 1u);
  EXPECT_TRUE(p->IsRunning());
  auto item = run.Log("good");
  p->Process(Background(), *item);
  p->Stop(Background());
  p->Stop(Background());
  EXPECT_EQ(run.log.Count("checkout-probe stopped"), 1u);
  EXPECT_EQ(Num(p->Health(), kProcessedKey), 0);  // stopping clears the counters
  // A stopped processor still handles items and can start again.
  p->Process(Background(), *item);
  EXPECT_EQ(p->Count(kHitCount), 1);
  p->Start(Background());
  EXPECT_EQ(run.log.Count("checkout-probe started"), 2u);
}

TEST(Frame, HealthLayoutChoosesKeys) {
  testing::ProcessorRun run;
  auto p = NewProbe(
      run,
      {.suffix = "-f", .component = "f", .health = {.last_error = false, .counts_by_word = true}});
  auto item = run.Log("good");
  p->Process(Background(), *item);
  auto h = p->Health();
  EXPECT_EQ(Num(h, "hit_count"), 1);
  EXPECT_EQ(Num(h, "miss_count"), 0);
  EXPECT_EQ(h.Metrics.Find(kLastErrorKey), nullptr);
}

TEST(Frame, ConcurrentItemsAreAllCounted) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto item = run.Log(i % 2 ? "good" : "bad");
        p->Process(Background(), *item);
        p->Health();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Num(p->Health(), kProcessedKey), kThreads * kEach);
  EXPECT_DOUBLE_EQ(Num(p->Health(), kRatioKey), 0.5);
}

}  // namespace
}  // namespace fq::graph::processors::frame
