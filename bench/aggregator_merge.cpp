// The aggregator's side of a distributed histogram against one local histogram, over the same
// 1,000,000 values: 1,000 processors' second-version AddToHistogram requests (statistics and a
// sketch of their 1,000 values each, 8 in flight at a time as processors send on their own)
// over loopback HTTP to the RPC server, through the statistics event to the merger layer and
// one roll-up, against recording every value into one standalone histogram and rolling it up;
// in wall time and in processor time of the whole process. The second pair: recording into a
// processor's histogram (whose layer 0 also keeps a sketch) against a standalone one. Prints
// the ratios, then the counts and 95th percentiles both sides reported; exits 1 when they
// disagree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_v2.pb.h"
#include "ddsketch.pb.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/percentile/percentile.h"
#include "fq/model/event/manager.h"
#include "fq/model/noop.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/rpc/hosting.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
using namespace fq::metrics;
using namespace fq::metrics::histogram;
namespace v2 = fq::rpc::v2;

constexpr int kProcessors = 1'000;
constexpr int kValuesEach = 1'000;
constexpr const char* kName = "bench|latency";
// Processors send on their own: this many requests are in flight at once, each sender over a
// connection of its own.
constexpr int kSenders = 8;

std::shared_ptr<fq::runtime::Logger> QuietLogger() {
  return {&fq::runtime::GetDefaultLogger(), [](fq::runtime::Logger*) {}};
}

class BenchRuntime final : public HistogramRuntime {
 public:
  explicit BenchRuntime(fq::model::AgentMode mode) : mode_(std::move(mode)) {}
  std::string GetTag() const override { return "bench"; }
  std::shared_ptr<fq::model::AdminClient> FQClient() const override { return nullptr; }
  fq::model::AgentMode GetAgentMode() const override { return mode_; }
  std::shared_ptr<fq::model::AttributeProvider> GetAttributeProvider() const override {
    return nullptr;
  }
  std::shared_ptr<fq::model::EventManager> GetEventManager() const override { return events_; }
  std::shared_ptr<fq::model::HealthManager> GetHealthManager() const override {
    return fq::model::NoOpHealthManager();
  }
  bool GetRunningConfigTest() const override { return false; }
  std::shared_ptr<fq::runtime::Logger> Logger() const override { return QuietLogger(); }
  fq::Clock& GetClock() const override { return fq::SystemClock(); }

 private:
  fq::model::AgentMode mode_;
  std::shared_ptr<fq::model::EventManager> events_ = std::make_shared<fq::model::NoOpEventMgr>();
};

// Keeps the last report.
class LastReport final : public StatCollector {
 public:
  void Enqueue(const Item& item, const std::vector<KeyVal>&) override {
    EnqueueAll({{item.Name, item.Value}}, {});
  }
  void EnqueueAll(const std::map<std::string, double>& stats, const std::vector<KeyVal>&) override {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : stats) last_[k] = v;
  }
  std::optional<std::map<std::string, std::shared_ptr<Stat>>> Peek() override {
    return std::nullopt;
  }
  double Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = last_.find(name);
    return it == last_.end() ? -1 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> last_;
};

// Layer 0 reports what is compared; layer 1 takes one value a minute.
std::vector<LayerDef> Defs() {
  return {{.Retention = 1min, .EnabledStats = {kCount, kSum, kAvg, kMax, kP95}},
          {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kAvg}}};
}

// Every processor's values, lognormal like latencies.
const std::vector<std::vector<double>>& Values() {
  static const auto values = [] {
    std::mt19937_64 rng(42);
    std::lognormal_distribution<double> dist(3, 1);
    std::vector<std::vector<double>> out(kProcessors, std::vector<double>(kValuesEach));
    for (auto& p : out) {
      for (auto& v : p) v = dist(rng);
    }
    return out;
  }();
  return values;
}

// What each processor's remote layer sends for one interval.
const std::vector<v2::AddToHistogramRequest>& Requests() {
  static const auto requests = [] {
    std::vector<v2::AddToHistogramRequest> out;
    for (int i = 0; i < kProcessors; ++i) {
      const auto& values = Values()[i];
      v2::AddToHistogramRequest r;
      r.set_host("proc-" + std::to_string(i));
      r.set_stat_name_prefix(kName);
      r.set_layer_index(1);
      r.set_reporter_name("bench");
      r.set_group_name("group");
      double sum = 0, lo = values[0], hi = values[0];
      for (double v : values) {
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      auto& stats = *r.mutable_lowerstats();
      stats["count"] = kValuesEach;
      stats["sum"] = static_cast<float>(sum);
      stats["avg"] = static_cast<float>(sum / kValuesEach);
      stats["min"] = static_cast<float>(lo);
      stats["max"] = static_cast<float>(hi);
      auto sketch = std::move(*percentile::NewClient(GetPercentileRelAcc()));
      if (!sketch->Add(values)) std::abort();
      sketch->ToProto(r.mutable_percentile_sketch());
      out.push_back(std::move(r));
    }
    return out;
  }();
  return requests;
}

// The aggregator's service: each histogram request becomes the statistics event.
class Service final : public v2::Aggregator {
 public:
  explicit Service(std::shared_ptr<fq::model::EventManager> bus) : bus_(std::move(bus)) {}

  fq::Result<v2::AddToHistogramResponse> AddToHistogram(
      const fq::Context&, const v2::AddToHistogramRequest& request) override {
    fq::model::EventData event{std::string(fq::model::kHistogramStatsReceivedEventV2),
                               request.stat_name_prefix(),
                               std::make_shared<const v2::AddToHistogramRequest>(request)};
    event.SyncMode = true;
    bus_->Emit(event);
    return v2::AddToHistogramResponse{};
  }
  fq::Result<v2::PingResponse> Ping(const fq::Context&, const v2::PingRequest&) override {
    return v2::PingResponse{};
  }
  fq::Result<v2::UpsertMetricBundleResponse> UpsertMetricBundle(
      const fq::Context&, const v2::UpsertMetricBundleRequest&) override {
    return v2::UpsertMetricBundleResponse{};
  }
  fq::Result<v2::UpsertPatternBundleResponse> UpsertPatternBundle(
      const fq::Context&, const v2::UpsertPatternBundleRequest&) override {
    return v2::UpsertPatternBundleResponse{};
  }
  fq::Result<v2::AddToClusterPatternsResponse> AddToClusterPatterns(
      const fq::Context&, const v2::AddToClusterPatternsRequest&) override {
    return v2::AddToClusterPatternsResponse{};
  }
  fq::Result<v2::UpsertTopKBundleResponse> UpsertTopKBundle(
      const fq::Context&, const v2::UpsertTopKBundleRequest&) override {
    return v2::UpsertTopKBundleResponse{};
  }
  fq::Result<v2::AddToTopKRecordsResponse> AddToTopKRecords(
      const fq::Context&, const v2::AddToTopKRecordsRequest&) override {
    return v2::AddToTopKRecordsResponse{};
  }

 private:
  std::shared_ptr<fq::model::EventManager> bus_;
};

// Hands each received request to the histogram of its name.
class StatsSubscriber final : public fq::model::Subscriber {
 public:
  std::shared_ptr<Histogram> histogram;

  std::string Name() const override { return "bench-aggregator"; }
  void ProcessEvent(const fq::model::EventData& event) override {
    using Shared = std::shared_ptr<const v2::AddToHistogramRequest>;
    const Shared* request = event.Payload.As<Shared>();
    if (request == nullptr || !histogram) return;
    const auto& r = **request;
    std::map<std::string, float> stats(r.lowerstats().begin(), r.lowerstats().end());
    // The sketch shares the request's lifetime: no copy.
    histogram->AddBatch(stats, std::shared_ptr<const DDSketch>(*request, &r.percentile_sketch()));
  }
};

struct Outcome {
  double count = -1;
  double p95 = -1;
};
Outcome merged_outcome, local_outcome;

void BM_AggregatorMerge(benchmark::State& state) {
  BenchRuntime rt("aggregator");
  auto bus = std::make_shared<fq::model::event::Manager>(QuietLogger());
  auto subscriber = std::make_shared<StatsSubscriber>();
  if (!bus->Subscribe(fq::model::kHistogramStatsReceivedEventV2, kName, subscriber)) {
    std::abort();
  }
  fq::rpc::Listener listener({.address = "127.0.0.1"},
                             v2::NewAggregatorServer(std::make_shared<Service>(bus)));
  if (!listener.Start()) std::abort();
  std::vector<std::shared_ptr<v2::Aggregator>> clients;
  for (int i = 0; i < kSenders; ++i) {
    clients.push_back(v2::NewAggregatorProtobufClient(
        listener.URL(), fq::rpc::WrapClient(fq::net::DefaultClient(30s))));
  }
  const auto& requests = Requests();
  const std::string count_key = std::string(kName) + ".count";
  const std::string p95_key = std::string(kName) + ".p95";
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    auto sc = std::make_shared<LastReport>();
    auto h = NewHistogram(rt, kName, Defs(), sc);
    if (!h || !(*h)->Start(fq::Background())) std::abort();
    subscriber->histogram = *h;
    state.ResumeTiming();

    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k) {
      senders.emplace_back([&, k] {
        for (size_t i = k; i < requests.size(); i += kSenders) {
          if (!clients[k]->AddToHistogram(fq::Background(), requests[i])) std::abort();
        }
      });
    }
    for (auto& t : senders) t.join();
    (*h)->Rollup(true);

    state.PauseTiming();
    merged_outcome = {sc->Get(count_key), sc->Get(p95_key)};
    subscriber->histogram = nullptr;
    (void)(*h)->Stop(fq::Background());
    state.ResumeTiming();
  }
  listener.Stop();
  bus->Close();
  state.SetItemsProcessed(state.iterations() * kProcessors * kValuesEach);
}
// Wall time, with the processor time of the whole process (senders, server threads, merger)
// shown beside it.
BENCHMARK(BM_AggregatorMerge)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_LocalHistogram(benchmark::State& state) {
  BenchRuntime rt("standalone");
  const std::string count_key = std::string(kName) + ".count";
  const std::string p95_key = std::string(kName) + ".p95";
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    auto sc = std::make_shared<LastReport>();
    auto h = NewHistogram(rt, kName, Defs(), sc);
    if (!h || !(*h)->Start(fq::Background())) std::abort();
    state.ResumeTiming();

    for (const auto& values : Values()) {
      for (double v : values) (*h)->RecordValue(v);
    }
    (*h)->Rollup(true);

    state.PauseTiming();
    local_outcome = {sc->Get(count_key), sc->Get(p95_key)};
    (void)(*h)->Stop(fq::Background());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProcessors * kValuesEach);
}
BENCHMARK(BM_LocalHistogram)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Recording alone, into a long-lived histogram of each mode: layer 0 keeps running statistics,
// and in processor mode also the interval's sketch; layer 1 is remote there (a do-nothing
// client) and local here.
std::shared_ptr<Histogram> Recorder(BenchRuntime& rt) {
  auto h = NewHistogram(rt, kName,
                        {{.EnabledStats = {kCount, kSum, kAvg, kMax}},
                         {.Resolution = 1min, .Retention = 1h, .EnabledStats = {kP95}}},
                        nullptr);
  if (!h || !(*h)->Start(fq::Background())) std::abort();
  return *h;
}

void RecordInto(benchmark::State& state, const char* mode) {
  BenchRuntime rt(mode);
  auto h = Recorder(rt);
  const auto& values = Values()[0];
  size_t i = 0;
  for (auto _ : fq::bench::Counted(state)) {
    h->RecordValue(values[i]);
    i = i + 1 == values.size() ? 0 : i + 1;
  }
  (void)h->Stop(fq::Background());
  state.SetItemsProcessed(state.iterations());
}
void BM_ProcessorRecord(benchmark::State& state) { RecordInto(state, "processor"); }
void BM_StandaloneRecord(benchmark::State& state) { RecordInto(state, "standalone"); }
BENCHMARK(BM_ProcessorRecord);
BENCHMARK(BM_StandaloneRecord);

}  // namespace

int main(int argc, char** argv) {
  (void)Requests();  // built before anything is timed
  int rc = fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("aggregator merge vs local histogram",
                                  r.RealPerIteration("BM_AggregatorMerge"),
                                  r.RealPerIteration("BM_LocalHistogram"));
        fq::bench::PrintTimeRatio("the same in processor time",
                                  r.CpuPerIteration("BM_AggregatorMerge"),
                                  r.CpuPerIteration("BM_LocalHistogram"));
        fq::bench::PrintTimeRatio("processor record vs standalone",
                                  r.RealPerIteration("BM_ProcessorRecord"),
                                  r.RealPerIteration("BM_StandaloneRecord"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  if (merged_outcome.count < 0 || local_outcome.count < 0) return rc;  // filtered out
  const double off = std::fabs(merged_outcome.p95 - local_outcome.p95) / local_outcome.p95;
  std::printf("check count merged %.0f local %.0f; p95 merged %.4f local %.4f (%.3f %% apart)\n",
              merged_outcome.count, local_outcome.count, merged_outcome.p95, local_outcome.p95,
              off * 100);
  if (merged_outcome.count != local_outcome.count || !(off <= 0.01)) return 1;
  return rc;
}
