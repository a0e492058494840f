// The aggregating processors' halves of the aggregator exchange: processor-mode instances send
// over the real RPC client to an aggregator-mode instance behind the real server, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_v2.pb.h"
#include "fq/base/clock.h"
#include "fq/graph/aggregator/aggregator.h"
#include "fq/graph/aggregator/bundle_sender.h"
#include "fq/graph/processors/log_to_pattern/reporter.h"
#include "fq/graph/processors/topk.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/model/event/manager.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/runtime/host.h"
#include "model/fake_run.h"
#include "support/capture_logger.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
namespace v2 = rpc::v2;

class Collect final : public Flusher {
 public:
  void Flush(const Context&, item::Items items, bool) override {
    std::lock_guard lock(mu_);
    for (auto& i : items) got_.push_back(std::move(i));
    cv_.notify_all();
  }
  std::vector<std::shared_ptr<item::Item>> WaitFor(size_t n, Duration bound = 30s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<item::Item>> got_;
};

// An aggregator behind the real server, and a processor-side client for it.
struct Exchange {
  Exchange() {
    auto served = aggregator::RunServer({.ctx = Background(),
                                         .port = "0",
                                         .view = {.events = events, .logger = log.logger},
                                         .bearer_token = "tok",
                                         .address = "127.0.0.1"});
    EXPECT_TRUE(served.has_value());
    server = *served;
    auto rpc_client = v2::NewAggregatorProtobufClient(
        Sprintf("http://127.0.0.1:%d", server->Port()),
        rpc::WrapClient(net::DefaultClient(std::chrono::seconds(10))), {.bearer_token = "tok"});
    client = aggregator::NewClient(log.logger, rpc_client, rpc_client);
  }
  ~Exchange() { server->Close(); }

  test::CaptureLogger log;
  std::shared_ptr<model::event::Manager> events =
      std::make_shared<model::event::Manager>(log.logger);
  std::shared_ptr<aggregator::RunningServer> server;
  std::shared_ptr<aggregator::Client> client;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
};

// Forwards to the aggregator, counting the record and cluster calls that have returned.
class CountingAggregator final : public v2::Aggregator {
 public:
  explicit CountingAggregator(std::shared_ptr<v2::Aggregator> next) : next_(std::move(next)) {}
  Result<v2::AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& ctx, const v2::AddToClusterPatternsRequest& r) override {
    auto out = next_->AddToClusterPatterns(ctx, r);
    ++returned_;
    return out;
  }
  Result<v2::AddToHistogramResponse> AddToHistogram(const Context& ctx,
                                                    const v2::AddToHistogramRequest& r) override {
    return next_->AddToHistogram(ctx, r);
  }
  Result<v2::AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& ctx, const v2::AddToTopKRecordsRequest& r) override {
    auto out = next_->AddToTopKRecords(ctx, r);
    ++returned_;
    return out;
  }
  Result<v2::PingResponse> Ping(const Context& ctx, const v2::PingRequest& r) override {
    return next_->Ping(ctx, r);
  }
  Result<v2::UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context& ctx, const v2::UpsertMetricBundleRequest& r) override {
    return next_->UpsertMetricBundle(ctx, r);
  }
  Result<v2::UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context& ctx, const v2::UpsertPatternBundleRequest& r) override {
    return next_->UpsertPatternBundle(ctx, r);
  }
  Result<v2::UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context& ctx, const v2::UpsertTopKBundleRequest& r) override {
    return next_->UpsertTopKBundle(ctx, r);
  }
  int64_t Returned() const { return returned_.load(); }

 private:
  std::shared_ptr<v2::Aggregator> next_;
  std::atomic<int64_t> returned_{0};
};

// The processors' sends through their retry queues, each queue seen through the health manager
// it registers with. A queued send expires one processor period after it was queued, so the
// clock may only move on once every send queued so far has been made: a test that spun the clock
// while a queue's task was still waiting for the machine would age the send past its expiry.
class ProcessorSends {
 public:
  explicit ProcessorSends(std::shared_ptr<v2::Aggregator> aggregator)
      : aggregator_(std::make_shared<CountingAggregator>(std::move(aggregator))) {}
  std::shared_ptr<v2::Aggregator> client() const { return aggregator_; }
  std::shared_ptr<model::HealthManager> NewHealth() {
    health_.push_back(std::make_shared<model::testing::RecordingHealthManager>());
    return health_.back();
  }
  // Waits until every item the queues took in was sent (its call returned) or dropped.
  bool WaitMade(Duration bound = 60s) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (aggregator_->Returned() < Queued()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  int64_t Queued() const {
    int64_t queued = 0;
    for (const auto& h : health_) {
      for (const auto& [name, reporter] : h->Reporters()) {
        if (!name.starts_with("async_sender.")) continue;
        const fq::Health health = reporter->Health();
        const auto counter = [&](const char* key) {
          const Value* v = health.Metrics.Find(key);
          return v != nullptr ? v->AsInt64().value_or(0) : 0;
        };
        queued += counter("num_data") - counter("num_dropped_data");
      }
    }
    return queued;
  }

  std::shared_ptr<CountingAggregator> aggregator_;
  std::vector<std::shared_ptr<model::testing::RecordingHealthManager>> health_;
};

std::unique_ptr<item::LogItem> Line(item::Factory& f, std::string_view raw,
                                    std::string_view source = "app") {
  ValueMap fq;
  fq.Set("__group_name", Value::Text("g"));
  fq.Set("__logical_source", Value::Text(source));
  return f.CreateLogItem(Value::Map(fq), raw, {});
}

std::string Raw(item::Item& i) {
  auto* log = dynamic_cast<item::LogItem*>(&i);
  return log && log->GetRaw() ? std::string(*log->GetRaw()) : "?";
}

TopKProcessorDef TopKDef() {
  auto pm = text::patterns::NewPatternManager(R"((?P<user>[a-z]+) (?P<code>\d+))");
  TopKProcessorDef def;
  def.Pattern = std::make_shared<const text::patterns::PatternManager>(std::move(*pm));
  def.K = 5;
  def.Interval = 50s;
  return def;
}

TEST(AggregatorModes, TopKCountsOfTwoProcessorsAddUpOnTheAggregator) {
  Exchange x;
  FakeClock clock;
  Collect aggregated, local;
  TopKRuntime agg_rt{"aggregator", "tag", x.factory, x.log.logger, &clock};
  agg_rt.event_manager = x.events;
  auto agg = NewTopKProcessor(agg_rt, "top", TopKDef());
  ASSERT_TRUE(agg.has_value());
  (*agg)->SetFlusher(&aggregated);
  ASSERT_TRUE((*agg)->Start(Background()));

  ProcessorSends sends(x.client);
  std::vector<std::shared_ptr<BufferProcessor>> procs;
  for (int i = 0; i < 2; ++i) {
    TopKRuntime rt{"processor", "tag", x.factory, x.log.logger, &clock};
    rt.aggregator_client = sends.client();
    rt.health_manager = sends.NewHealth();
    auto p = NewTopKProcessor(rt, "top", TopKDef());
    ASSERT_TRUE(p.has_value());
    (*p)->SetFlusher(&local);
    ASSERT_TRUE((*p)->Start(Background()));
    procs.push_back(*p);
  }
  ASSERT_TRUE(clock.WaitForArmed(6));
  for (auto raw : {"bob 200", "bob 200", "ann 500"}) {
    auto l = Line(*x.factory, raw);
    procs[0]->Process(Background(), *l);
  }
  auto l = Line(*x.factory, "bob 200");
  procs[1]->Process(Background(), *l);

  // The processors' interval is a fifth of the node's: their records leave every 10 s through
  // the retry queue's task, and the aggregator counts them into its next flush. Sum what it
  // flushes until every line is in, moving the clock a second at a time once the records
  // queued so far have been sent.
  std::map<std::string, int64_t> sums;
  auto tally = [&] {
    sums.clear();
    for (auto& i : aggregated.WaitFor(0)) {
      const std::string raw = Raw(*i);
      const size_t eq = raw.rfind('=');
      sums[raw.substr(0, eq)] += std::stoll(raw.substr(eq + 1));
      auto* log = dynamic_cast<item::LogItem*>(i.get());
      const Value* host = log->GetFqMap() ? log->GetFqMap()->Find("host") : nullptr;
      EXPECT_TRUE(host != nullptr && *host->AsText() == runtime::Hostname());
    }
  };
  // The bundle leaves on its sender's task; records sent before it arrives would wait for the
  // retry queue's next attempt. Wait for the aggregator's group first.
  auto group_count = [&] {
    const fq::Health h = (*agg)->Health();
    const Value* v = h.Metrics.Find("group_count");
    return v && v->AsInt64() ? *v->AsInt64() : -1;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (group_count() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(group_count(), 1);
  for (tally(); std::chrono::steady_clock::now() < until &&
                (sums["user:bob,code:200"] < 3 || sums["user:ann,code:500"] < 1);
       tally()) {
    clock.Advance(1s);
    ASSERT_TRUE(sends.WaitMade()) << "a record set queued at this step was not sent";
    aggregated.WaitFor(aggregated.Size() + 1, 20ms);
  }
  EXPECT_EQ(sums["user:bob,code:200"], 3);
  EXPECT_EQ(sums["user:ann,code:500"], 1);
  // Processors emit nothing of what they sent.
  for (auto& p : procs) ASSERT_TRUE(p->Stop(Background()));
  EXPECT_EQ(local.Size(), 0u);
  EXPECT_THAT(x.log.Lines(), Contains("DEBUG Stopping Processor.runProcessor() for "
                                      "async_sender.top-topk.bundles")
                                 .Times(2));
  ASSERT_TRUE((*agg)->Stop(Background()));
}

TEST(AggregatorModes, AggregatorRefusesOtelBundlesAndIgnoresUnknownGroups) {
  Exchange x;
  FakeClock clock;
  Collect aggregated;
  TopKRuntime agg_rt{"aggregator", "tag", x.factory, x.log.logger, &clock};
  agg_rt.event_manager = x.events;
  auto agg = NewTopKProcessor(agg_rt, "top", TopKDef());
  ASSERT_TRUE(agg.has_value());
  (*agg)->SetFlusher(&aggregated);
  ASSERT_TRUE((*agg)->Start(Background()));

  v2::UpsertTopKBundleRequest bundle;
  bundle.set_reporter_name("top-topk");
  bundle.set_group_name("app");
  bundle.set_item_schema("otel");
  ASSERT_TRUE(x.client->UpsertTopKBundle(Background(), bundle));
  EXPECT_TRUE(
      x.log.Has("Failed to decode top k bundle request item, err: schema: otel is not supported"));
  // The server saw the bundle, the processor made no group of it: the records are dropped.
  v2::AddToTopKRecordsRequest records;
  records.set_reporter_name("top-topk");
  records.set_group_name("app");
  auto* r = records.add_records();
  r->set_key("k");
  r->set_count(3);
  auto sent = x.client->AddToTopKRecords(Background(), records);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->status(), 0);
  ASSERT_TRUE((*agg)->Stop(Background()));
  EXPECT_EQ(aggregated.Size(), 0u);
}

LogToPatternProcessorDef PatternDef() {
  LogToPatternProcessorDef def;
  def.NumberOfClusters = 15;
  def.SamplesPerCluster = 1;
  def.ReportingFrequency = 60s;
  def.Retention = 10min;
  return def;
}

LogToPatternRuntime PatternRuntime(Exchange& x, Clock& clock, std::string mode,
                                   ProcessorSends* sends = nullptr) {
  LogToPatternRuntime rt;
  rt.logger = x.log.logger;
  rt.event_manager = x.events;
  rt.health_manager = sends ? sends->NewHealth() : model::NoOpHealthManager();
  rt.item_factory = x.factory;
  rt.clock = &clock;
  rt.agent_mode = std::move(mode);
  rt.aggregator_client = sends ? sends->client() : x.client;
  return rt;
}

TEST(AggregatorModes, PatternCountsOfTwoProcessorsMergeIntoOneCluster) {
  Exchange x;
  FakeClock clock;
  Collect aggregated, local;
  auto agg = NewPatternReporter(PatternRuntime(x, clock, "aggregator"), "pat", PatternDef(), {});
  agg->SetFlusher(&aggregated);
  agg->Start(Background());
  ASSERT_TRUE(clock.WaitForArmed(3));
  ProcessorSends sends(x.client);
  std::vector<std::unique_ptr<PatternReporter>> procs;
  for (int i = 0; i < 2; ++i) {
    procs.push_back(NewPatternReporter(PatternRuntime(x, clock, "processor", &sends), "pat",
                                       PatternDef(), {}));
    procs.back()->SetFlusher(&local);
    procs.back()->Start(Background());
  }
  // Each processor's parser made its own cluster of the same pattern.
  for (int i = 0; i < 2; ++i) {
    auto cluster = std::make_shared<model::ClusterData>();
    cluster->ID = clustering::drain::NextClusterID();
    cluster->Pattern = "user <*> logged in";
    cluster->Count = 1;
    for (int n = 0; n < i + 2; ++n) {
      auto l = Line(*x.factory, "user bob logged in");
      AddClusterPayload p;
      p.GroupName = "app";
      p.Item = l.get();
      p.Info.PatternData = cluster;
      ASSERT_TRUE(procs[i]->AddCluster(std::move(p))) << i;
    }
  }
  // Bundles go out on their own task, the clusters through the retry queue at the reporting
  // tick; the aggregator reports at its own ticks. Move the clock 5 s at a time, once the
  // reports queued so far are sent, until the aggregator has reported every line.
  auto total_of = [](const std::vector<std::shared_ptr<item::Item>>& items) {
    int64_t total = 0;
    for (auto& i : items) {
      auto* c = dynamic_cast<item::ClusterPatternSamplesItem*>(i.get());
      if (c && c->GetPatternCount()) total += *c->GetPatternCount();
    }
    return total;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Cluster reports sent before the bundle arrives would wait for the retry queue's next try.
  while (agg->GroupCount() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(agg->GroupCount(), 1u);
  while (std::chrono::steady_clock::now() < until && total_of(aggregated.WaitFor(0)) < 5) {
    clock.Advance(5s);
    ASSERT_TRUE(sends.WaitMade()) << "a cluster report queued at this step was not sent";
    aggregated.WaitFor(aggregated.Size() + 1, 20ms);
  }
  auto got = aggregated.WaitFor(0);
  EXPECT_EQ(total_of(got), 5);
  for (auto& i : got) {
    const ValueMap* fq = dynamic_cast<item::BaseItem*>(i.get())->GetFqMap();
    ASSERT_NE(fq, nullptr);
    ASSERT_NE(fq->Find("host"), nullptr);
  }
  // One cluster on the aggregator, however many processors saw the pattern.
  std::set<std::string> patterns;
  for (auto& i : got) {
    patterns.insert(
        std::string(*dynamic_cast<item::ClusterPatternSamplesItem*>(i.get())->GetPattern()));
  }
  EXPECT_EQ(patterns.size(), 1u);
  for (auto& p : procs) p->Stop(Background());
  agg->Stop(Background());
  // Processors emitted nothing: every count went to the aggregator.
  EXPECT_EQ(local.Size(), 0u);
}

TEST(AggregatorModes, BundleSenderCoalescesAndNeverBlocks) {
  test::CaptureLogger log;
  const std::string every[] = {"*"};
  log.logger->UpdateTraceFiles(every, true);
  std::mutex mu;
  std::vector<std::string> sent;
  aggregator::BundleSender<v2::UpsertMetricBundleRequest> sender(
      "s", log.logger,
      [&](const Context&, const v2::UpsertMetricBundleRequest& r) -> Result<void> {
        std::lock_guard lock(mu);
        sent.push_back(r.metric_info().name());
        if (r.metric_info().name() == "bad") return Errorf("refused");
        return Ok();
      },
      "Failed to upsert metric bundle for payload: %+v, err: %v", 2);
  auto req = [](std::string name) {
    v2::UpsertMetricBundleRequest r;
    r.mutable_metric_info()->set_name(std::move(name));
    return r;
  };
  // Not started yet: the queue fills, the newest of a key wins, a third key is dropped.
  EXPECT_TRUE(sender.Queue("a", req("a1")));
  EXPECT_TRUE(sender.Queue("a", req("a2")));
  EXPECT_TRUE(sender.Queue("b", req("bad")));
  EXPECT_FALSE(sender.Queue("c", req("c1")));
  EXPECT_EQ(sender.Dropped(), 1u);
  ASSERT_TRUE(sender.Start(Background()));
  ASSERT_TRUE(sender.Stop(Background()));
  EXPECT_EQ(sent, (std::vector<std::string>{"a2", "bad"}));
  EXPECT_THAT(log.Lines(), Contains("DEBUG Stopping Reporter.runProcessor() for s"));
  EXPECT_THAT(log.Lines(), Contains("DEBUG Draining is finished for s"));
  EXPECT_EQ(sender.Failed(), 1u);
  EXPECT_TRUE(log.Has("Failed to upsert metric bundle for payload"));
  EXPECT_FALSE(sender.Queue("d", req("d1")));
  EXPECT_EQ(sender.Dropped(), 2u);
}

}  // namespace
}  // namespace fq::graph::processors
