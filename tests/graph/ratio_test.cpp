// The ratio processor: the ratio step over a group's flushed counts, and the processor over a
// real reporter and histograms driven by the fake clock.
#include "fq/graph/processors/ratio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aggregator_v2.pb.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "model/fake_run.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;

struct Flushed {
  std::string name, stat;
  double value = 0;
};

// Collects what a reporter flushes on its own tasks while the test thread waits for it, so mu_
// guards both the list and the leak flag.
class MetricFlusher final : public Flusher {
 public:
  void Flush(const Context&, item::Items items, bool) override {
    std::lock_guard lock(mu_);
    for (auto& i : items) {
      auto* m = dynamic_cast<item::MetricItem*>(i.get());
      if (m == nullptr) continue;
      // The fields are copied out because the items belong to this call and are gone when it
      // returns. A metric without a value is stored as -1, which no real ratio can be.
      got_.push_back({std::string(m->GetName().value_or("")),
                      std::string(m->GetStatType().value_or("")), m->GetValue().value_or(-1)});
      // The key is internal to the ratio's grouping and must not show on a flushed metric. Once
      // seen, the flag stays set.
      if (m->Find("__ratio_group") != nullptr) leaked_ = true;
    }
    cv_.notify_all();
  }
  // Searches the whole list, so a ratio flushed before the call is found at once. On timeout the
  // result is empty, and a timeout of 0 simply asks what has arrived so far.
  std::optional<double> WaitRatio(const std::string& name, Duration timeout) {
    std::unique_lock lock(mu_);
    std::optional<double> out;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& f : got_) {
        if (f.name == name && f.stat == "ratio") {
          out = f.value;  // the first interval's; later idle intervals give 0
          break;
        }
      }
      return out.has_value();
    });
    return out;
  }
  bool Leaked() {
    std::lock_guard lock(mu_);
    return leaked_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Flushed> got_;
  bool leaked_ = false;
};

// The ratio is failures over all lines, so 90 and 10 give 10 / 100 = 0.1. A missing count is taken
// as 0: 5 successes alone give 0 and 3 failures alone give 1. Two zero counts give 0, not the
// result of a division by zero, and with both counts missing no ratio is made.
TEST(RatioMetricProcessor, ReplacesTheCountsByTheirRatio) {
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  struct Case {
    std::optional<double> success, failure;
    std::optional<double> ratio;
  };
  const Case cases[] = {
      {90, 10, 0.1},          {1, 1, 0.5}, {5, std::nullopt, 0.0},
      {std::nullopt, 3, 1.0}, {0, 0, 0.0}, {std::nullopt, std::nullopt, std::nullopt},
  };
  // The dash in the node name becomes an underscore in metric names, so "api-gw" looks for
  // "api_gw_success.count" and "api_gw_failure.count" and reports "api_gw.ratio".
  RatioMetricProcessor p("api-gw", factory);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.success.value_or(-1) << "/" << c.failure.value_or(-1));
    std::map<std::string, std::unique_ptr<item::Item>> in;
    if (c.success) {
      in["api_gw_success.count"] =
          factory->CreateMetricItem(Value(), "api_gw_success.count", "count", {}, *c.success);
    }
    if (c.failure) {
      in["api_gw_failure.count"] =
          factory->CreateMetricItem(Value(), "api_gw_failure.count", "count", {}, *c.failure);
    }
    // A statistic of the success metric that is not its count; it takes no part in the ratio and
    // must come out beside it.
    in["api_gw_success.anomaly1"] =
        factory->CreateMetricItem(Value(), "api_gw_success.anomaly1", "anomaly1", {}, 7);
    auto out = p.Process(std::move(in));
    ASSERT_TRUE(out) << out.error().message();
    std::optional<double> ratio;
    int others = 0;
    for (auto& i : *out) {
      auto* m = dynamic_cast<item::MetricItem*>(i.get());
      ASSERT_NE(m, nullptr);
      if (m->GetName() == "api_gw.ratio") {
        EXPECT_EQ(m->GetStatType(), "ratio");
        ratio = m->GetValue();
      } else {
        // The two counts themselves must be gone: apart from the ratio, only the extra statistic
        // may remain.
        EXPECT_EQ(m->GetName(), "api_gw_success.anomaly1");
        ++others;
      }
    }
    // Two empty optionals compare equal, so the last case passes only when no ratio item was
    // produced.
    EXPECT_EQ(ratio, c.ratio);
    EXPECT_EQ(others, 1) << "other statistics pass unchanged";
  }
}

// Runs a processor on a fake clock with one flusher. The processor holds that flusher by plain
// pointer, so each test stops its processor before the fixture goes away.
class RatioTest : public ::testing::Test {
 protected:
  // Builds and starts a processor with patterns "ok" and "fail" and a ten-second interval. The
  // flusher is set before Start, so it is in place before the first flush.
  std::shared_ptr<BufferProcessor> Make(const std::string& node) {
    auto rt = std::make_shared<reporters::RunReporterRuntime>(
        item::GraphServices{run_.Services(), factory_}, nullptr);
    RatioProcessorDef def;
    def.SuccessPattern = std::make_shared<const text::patterns::PatternManager>(
        *text::patterns::NewPatternManager("ok"));
    def.FailurePattern = std::make_shared<const text::patterns::PatternManager>(
        *text::patterns::NewPatternManager("fail"));
    def.Interval = 10s;
    auto made = NewRatioProcessor(rt, node, def);
    EXPECT_TRUE(made) << made.error().message();
    (*made)->SetFlusher(&flusher_);
    (*made)->Start(Background());
    // Returning earlier would let a test advance the clock before both tickers are waiting on it.
    EXPECT_TRUE(run_.clock.WaitForArmed(2));  // the reporter's flush and eviction tickers
    return *made;
  }
  // Lines with the same group name are counted together; by default they all fall into "g". The
  // log item lives only for this call.
  ProcessResult Line(BufferProcessor& p, std::string_view raw, std::string_view group = "g") {
    ValueMap fq;
    fq.Set("__group_name", Value::Text(group));
    auto log = factory_->CreateLogItem(Value::Map(fq), raw, {});
    return p.Process(Background(), *log);
  }
  // Moves the clock five seconds at a time, up to a minute in all, and after each step gives the
  // reporter's tasks up to 300 ms of real time to flush. Small steps let each tick be handled
  // before the next; the first ratio ends the loop.
  std::optional<double> AdvanceUntilRatio(const std::string& name) {
    for (int i = 0; i < 12; ++i) {
      run_.clock.Advance(5s);
      if (auto r = flusher_.WaitRatio(name, 300ms)) return r;
    }
    return flusher_.WaitRatio(name, 1s);
  }

  model::testing::FakeRun run_;
  std::shared_ptr<item::Factory> factory_ =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  MetricFlusher flusher_;
};

TEST_F(RatioTest, NinetySuccessesAndTenFailuresGiveOneTenth) {
  auto p = Make("api-gw");
  // A matching line is used up by the processor: it ends in a count and does not go on.
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(Line(*p, "request ok").StopProcessing);
  // The first failure comes later in the interval: both counts still roll up together.
  run_.clock.Advance(3s);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Line(*p, "request fail").StopProcessing);
  EXPECT_EQ(AdvanceUntilRatio("api_gw.ratio"), 0.1);
  EXPECT_FALSE(flusher_.Leaked()) << "the internal group key stays inside";
  p->Stop(Background());
}

// The patterns are tested independently, so the one line counts as a success and as a failure: 1 /
// (1 + 1) = 0.5.
TEST_F(RatioTest, ALineMatchingBothPatternsGivesOneHalf) {
  auto p = Make("n");
  EXPECT_FALSE(Line(*p, "ok then fail").Error);
  EXPECT_EQ(AdvanceUntilRatio("n.ratio"), 0.5);
  p->Stop(Background());
}

// The ratio's reporter gathers each group's items for the ratio, and its trace lines say so.
TEST_F(RatioTest, TheReportersTraceLinesNameTheGathering) {
  const std::string every[] = {"*"};
  // Tracing for all files is switched on before the processor is made, so lines from its start are
  // caught too.
  run_.log.logger->UpdateTraceFiles(every, true);
  auto p = Make("n");
  EXPECT_FALSE(Line(*p, "request fail").Error);
  // The single line is a failure with no success beside it, so the ratio is 1 / 1.
  EXPECT_EQ(AdvanceUntilRatio("n.ratio"), 1.0);
  EXPECT_TRUE(run_.log.Has("n-multi-reporter is adding "))
      << testing::PrintToString(run_.log.Lines());
  EXPECT_FALSE(run_.log.Has(" is flushing "));
  p->Stop(Background());
}

// In processor mode the ratio's reporter hands its bundles to a sender of its own, which says
// when its task ends but, unlike a log-to-metric reporter's, not when its queue is drained.
TEST_F(RatioTest, InProcessorModeTheSenderWritesNoDrainLine) {
  // Set before Make, so that the processor is built and started in this mode.
  run_.settings.AgentMode = std::string(model::kAgentModeProcessor);
  const std::string every[] = {"*"};
  run_.log.logger->UpdateTraceFiles(every, true);
  auto p = Make("n");
  p->Stop(Background());
  EXPECT_TRUE(run_.log.Has("Stopping Reporter.runProcessor() for async_sender.n-multi-reporter"))
      << testing::PrintToString(run_.log.Lines());
  EXPECT_FALSE(run_.log.Has("Draining is finished"));
}

TEST_F(RatioTest, MisfitsAndLifecycle) {
  auto p = Make("n");
  // Matching neither pattern is no error; the line still adds to the processed count below.
  EXPECT_FALSE(Line(*p, "neither").Error);
  // An item without raw bytes cannot be matched against the patterns, so it is stopped with an
  // error, which also becomes last_error.
  auto bare = factory_->CreateLogItem(Value(), std::nullopt, {});
  auto r = p->Process(Background(), *bare);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "failed to get raw data");
  EXPECT_TRUE(r.StopProcessing);
  auto h = p->Health();
  EXPECT_EQ(*h.Metrics.Find("component"), Value("ratio_processor"));
  EXPECT_EQ(*h.Metrics.Find("last_error"), Value("failed to get raw data"));
  // The unmatched line and the one without bytes are both counted, so this counter covers failures
  // as well.
  EXPECT_EQ(*h.Metrics.Find("num_logs_processed_count"), Value(2.0));
  EXPECT_EQ(*h.Metrics.Find("reporter_histogram_count"), Value::Int64(0))
      << "a line matching neither pattern makes no histogram";
  // The reporter stands beside the processor under its own name and component.
  auto reporters = run_.health->Reporters();
  ASSERT_TRUE(reporters.contains("n-multi-reporter"));
  EXPECT_EQ(*reporters["n-multi-reporter"]->Health().Metrics.Find("component"),
            Value("ratio_multi_reporter"));
  p->Stop(Background());
  // Stopping a second time must do no harm.
  p->Stop(Background());
  r = Line(*p, "ok");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "ratio buffer processor is not in running state");
  // After Stop a line is refused with an error but without StopProcessing, unlike the line without
  // bytes above.
  EXPECT_FALSE(r.StopProcessing);
}

// Adds up the lines the aggregator has taken in, from the counts of the histogram statistics it
// announces.
class ReceivedLines final : public model::Subscriber {
 public:
  std::string Name() const override { return "ratio-test-received-lines"; }
  void ProcessEvent(const model::EventData& event) override {
    // As gives null for a payload of another type, and such events are passed over.
    const auto* r = event.Payload.As<aggregator_v2::AddToHistogramRequest>();
    if (r == nullptr) return;
    auto count = r->lowerstats().find("count");
    if (count == r->lowerstats().end()) return;
    std::lock_guard lock(mu_);
    // Successes and failures arrive in separate requests, so each adds its own count, and a line
    // matching one pattern is added once.
    lines_ += count->second;
    cv_.notify_all();
  }
  // The lines taken in, once they reach `at_least` or `timeout` passes.
  double WaitFor(double at_least, Duration timeout) {
    // The total is returned on a timeout too, so the caller can poll with short waits and report
    // how far it got.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return lines_ >= at_least; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  double lines_ = 0;
};

// Two processor agents' ratio nodes send their counts to an aggregator agent's node over the real
// link in process; the aggregator's ratio covers both processors' lines.
TEST(RatioModes, TheAggregatorsRatioCoversEveryProcessorsLines) {
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  // The aggregator has its own run, and so its own clock, which can stand still while the
  // processors' clocks move.
  model::testing::FakeRun agg_run;
  agg_run.settings.AgentMode = "aggregator";
  auto served = aggregator::RunServer({.ctx = Background(),
                                       .port = "0",
                                       .view = {.events = agg_run.events, .logger = agg_run.log.logger},
                                       .bearer_token = "t",
                                       .address = "127.0.0.1"});
  ASSERT_TRUE(served.has_value());
  // Port "0" lets the system pick a free port, so the address is built from the port the server
  // reports. The token must match the one the server was given.
  auto rpc_client = rpc::v2::NewAggregatorProtobufClient(
      Sprintf("http://127.0.0.1:%d", (*served)->Port()),
      rpc::WrapClient(net::DefaultClient(std::chrono::seconds(10))), {.bearer_token = "t"});
  auto client = aggregator::NewClient(agg_run.log.logger, rpc_client, rpc_client);

  RatioProcessorDef def;
  def.SuccessPattern = std::make_shared<const text::patterns::PatternManager>(
      *text::patterns::NewPatternManager("ok"));
  def.FailurePattern = std::make_shared<const text::patterns::PatternManager>(
      *text::patterns::NewPatternManager("fail"));
  def.Interval = 10s;
  // Separate flushers tell the aggregator's output from the processors'. Both are declared before
  // the processors, which hold plain pointers to them.
  MetricFlusher aggregated, local;
  auto agg_rt = std::make_shared<reporters::RunReporterRuntime>(
      item::GraphServices{agg_run.Services(), factory}, nullptr);
  auto agg = NewRatioProcessor(agg_rt, "api", def);
  ASSERT_TRUE(agg.has_value());
  (*agg)->SetFlusher(&aggregated);
  ASSERT_TRUE((*agg)->Start(Background()));
  auto received_lines = std::make_shared<ReceivedLines>();
  // Subscribed before any processor exists, so no count can arrive unseen.
  ASSERT_TRUE(agg_run.events->Subscribe(model::kHistogramStatsReceivedEventV2,
                                        model::kWildcardScope, received_lines));

  model::testing::FakeRun runs[2];
  std::vector<std::shared_ptr<BufferProcessor>> procs;
  for (auto& run : runs) {
    run.settings.AgentMode = "processor";
    auto view = std::make_shared<reporters::MetricServicesView>();
    // The client is what lets a processor-mode node send its counts to the aggregator; the
    // aggregator's own runtime gets no such view.
    view->aggregator_client = client;
    auto rt = std::make_shared<reporters::RunReporterRuntime>(
        item::GraphServices{run.Services(), factory}, view);
    // The node name and definition are the same as the aggregator's, so the counts meet under the
    // same metric names.
    auto p = NewRatioProcessor(rt, "api", def);
    ASSERT_TRUE(p.has_value());
    (*p)->SetFlusher(&local);
    ASSERT_TRUE((*p)->Start(Background()));
    procs.push_back(*p);
  }
  auto line = [&](BufferProcessor& p, std::string_view raw) {
    ValueMap fq;
    fq.Set("__group_name", Value::Text("g"));
    fq.Set("__logical_source", Value::Text("api-source"));
    auto log = factory->CreateLogItem(Value::Map(fq), raw, {});
    return p.Process(Background(), *log);
  };
  // The first processor sees 9 successes and 1 failure, the second 27 and 3: 40 lines in all, 4 of
  // them failures, so 4 / 40 = 0.1. Each processor's own ratio is 0.1 as well, so it is the total
  // of 40 lines taken in that shows both took part.
  for (int i = 0; i < 9; ++i) line(*procs[0], "request ok");
  line(*procs[0], "request fail");
  for (int i = 0; i < 27; ++i) line(*procs[1], "request ok");
  for (int i = 0; i < 3; ++i) line(*procs[1], "request fail");

  // The processors send on their remote layers' tasks, the success and the failure counts
  // apart: their clocks move a second at a time until the aggregator has taken in all 40 lines,
  // and only then the aggregator's, until it reports a ratio. (Moved together, the aggregator's
  // interval could end between a processor's two counts and report part of them.)
  const auto until = std::chrono::steady_clock::now() + 60s;
  double received = 0;
  while (received < 40 && std::chrono::steady_clock::now() < until) {
    for (auto& run : runs) run.clock.Advance(1s);
    // The short real wait lets the sending tasks run between clock steps; the loop ends at 40
    // lines or at the deadline.
    received = received_lines->WaitFor(40, 20ms);
  }
  // An exact match also catches lines counted twice. Whole numbers this small are exact in a
  // double.
  ASSERT_EQ(received, 40);
  std::optional<double> ratio;
  // Both loops share one deadline, so the two phases together get at most about a minute of real
  // time.
  while (!ratio && std::chrono::steady_clock::now() < until) {
    agg_run.clock.Advance(1s);
    ratio = aggregated.WaitRatio("api.ratio", 20ms);
  }
  ASSERT_TRUE(ratio.has_value());
  EXPECT_DOUBLE_EQ(*ratio, 0.1);
  // The processors stop first, while the aggregator and its server are still there to receive
  // anything they send on the way out.
  for (auto& p : procs) (void)p->Stop(Background());
  (void)(*agg)->Stop(Background());
  (*served)->Close();
  // Asked once everything has stopped, so no wait is needed: a ratio a processor had flushed would
  // already be in the list.
  EXPECT_FALSE(local.WaitRatio("api.ratio", 0ms).has_value()) << "processors report no ratio";
}

}  // namespace
}  // namespace fq::graph::processors
