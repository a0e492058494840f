// How the workflow's outputs keep up: one million 200-byte lines through the log buffered
// pusher (16 KiB batches) into a pusher that only counts, against a plain loop building the same
// batches; and one observation-reporter cycle over 100,000 queued groups, against moving them
// into a batch by hand; and one cluster-reporter cycle over 200 sources of 50 patterns with 10
// samples each, against a plain loop building the same groups. Prints each speed ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/model/log_buffer.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/provider.h"
#include "ratio_reporter.h"

namespace {

using namespace std::chrono_literals;
namespace fw = fq::workflow::forwarders;
namespace rep = fq::workflow::reporters;

// Three pairs of benchmarks each set a workflow output against a hand-written loop doing
// comparable work. Both sides of a pair end in a CountingPusher, which keeps nothing, so the cost
// measured is that of building and handing over batches. The log pair runs one line per iteration;
// the two reporter pairs run a whole cycle per iteration and build its input with the timer
// paused, because a cycle uses that input up. The main function then prints one ratio per pair
// from real time per iteration.
constexpr int kLines = 1'000'000;
// Not a multiple of the 200-byte line: 81 lines make 16,200 bytes, so in the plain loop the 82nd
// line fills a batch, at 16,400.
constexpr int64_t kBatchBytes = 16384;
constexpr size_t kGroups = 100'000;

// Stands in for a real destination: BatchPush adds up observations and batches and returns
// success, and the other calls do nothing. The counters are atomic, so pushes from different
// threads still add up. It holds no reference to a batch after returning, which leaves freeing the
// groups to the caller.
class CountingPusher final : public fq::model::Pusher {
 public:
  fq::Result<void> BatchPush(const fq::model::Observations& batch) override {
    for (const auto& g : batch.Groups) observations.fetch_add(g->Observations.size());
    batches.fetch_add(1);
    return fq::Ok();
  }
  fq::model::Features Features() const override { return {}; }
  fq::Result<void> SaveAlert(const fq::model::AlertRecord&,
                             const fq::model::ObservationAttributes&) override {
    return fq::Ok();
  }
  fq::Result<void> SaveHealth(const fq::Context&,
                              const std::vector<fq::model::HealthEntry>&) override {
    return fq::Ok();
  }
  int64_t TotalBytes() const override { return 0; }
  std::atomic<size_t> observations{0}, batches{0};
};

fq::model::Log Line() {
  fq::model::Log l;
  l.RawData.assign(200, 'x');
  l.Timestamp = 1;
  return l;
}

void BM_LogBufferedPusher(benchmark::State& state) {
  auto out = std::make_shared<CountingPusher>();
  auto attrs = std::make_shared<fq::model::ObservationAttributes>();
  attrs->Name = "wf.forward";
  // Declared before the pusher, whose runtime is given its address, so it is destroyed after the
  // pusher. Nothing here advances it.
  fq::FakeClock clock;
  auto p = *fw::NewLogBufferedPusher(fw::NewStaticRuntime({.clock = &clock}), "bench",
                                     {.MaxSize = kBatchBytes, .Attributes = attrs}, out);
  fq::workflow::frame::NoOpHead head;
  (void)p->Start(head);
  // Not const, because Process takes the log by mutable reference; the same object is passed on
  // each iteration.
  fq::model::Log line = Line();
  for (auto _ : fq::bench::Counted(state)) benchmark::DoNotOptimize(p->Process(line));
  (void)p->Stop(fq::Background());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBufferedPusher)->Iterations(kLines)->UseRealTime();

// The hand-written counterpart: copy the line into a new observation, and once the batch is full,
// wrap the observations in one group and push it. The partial batch in obs and size carries over
// from one iteration to the next.
void BM_PlainBatches(benchmark::State& state) {
  CountingPusher out;
  auto attrs = std::make_shared<fq::model::ObservationAttributes>();
  const fq::model::Log line = Line();
  std::vector<std::shared_ptr<fq::model::Observation>> obs;
  int64_t size = 0;
  for (auto _ : fq::bench::Counted(state)) {
    auto o = std::make_shared<fq::model::Observation>();
    o->Timestamp = line.Timestamp;
    o->StringValue = std::string(line.RawData.begin(), line.RawData.end());
    size += static_cast<int64_t>(line.RawData.size());
    obs.push_back(std::move(o));
    // Tested after the line is added, so a batch ends with the line that reaches the limit and may
    // exceed it by less than one line.
    if (size >= kBatchBytes) {
      auto g = std::make_shared<fq::model::ObservationGroup>();
      g->Observations = std::move(obs);
      // A moved-from vector is valid but its content is unspecified; clearing makes it surely
      // empty before the next line is added.
      obs.clear();
      // A fresh copy for each batch, so no two groups share an attributes object.
      g->Attributes = std::make_shared<fq::model::ObservationAttributes>(*attrs);
      fq::model::Observations batch;
      batch.Groups.push_back(std::move(g));
      (void)out.BatchPush(batch);
      size = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainBatches)->Iterations(kLines)->UseRealTime();

// Builds 100,000 groups of one observation each. They all point to the same attributes object, so
// changing it through one group would change it for the rest.
std::vector<std::shared_ptr<fq::model::ObservationGroup>> Groups() {
  std::vector<std::shared_ptr<fq::model::ObservationGroup>> groups;
  groups.reserve(kGroups);
  auto attrs = std::make_shared<fq::model::ObservationAttributes>();
  for (size_t i = 0; i < kGroups; ++i) {
    auto g = std::make_shared<fq::model::ObservationGroup>();
    g->Attributes = attrs;
    auto o = std::make_shared<fq::model::Observation>();
    o->FloatValue = static_cast<double>(i);
    g->Observations.push_back(std::move(o));
    groups.push_back(std::move(g));
  }
  return groups;
}

// A metric provider that hands over whatever was put in queued. The vector has no lock, so fill it
// before the reporter starts.
class PreparedStore final : public fq::workflow::ptypes::output::MetricProvider {
 public:
  fq::Channel<std::shared_ptr<fq::metrics::Alert>>& AlertsChannel() override { return alerts_; }
  fq::model::Observations DequeueAll() override {
    fq::model::Observations out;
    // Moves the whole vector, so the cost doesn't grow with the number of groups, and a second
    // call returns an empty batch.
    out.Groups = std::move(queued);
    queued.clear();
    return out;
  }
  std::vector<std::shared_ptr<fq::model::Log>> ReadContext(std::string_view) override {
    return {};
  }
  std::vector<std::shared_ptr<fq::model::ObservationGroup>> queued;

 private:
  fq::Channel<std::shared_ptr<fq::metrics::Alert>> alerts_;
};

// One cycle per iteration: the groups are queued while the timer is paused, then the reporter's
// last cycle at Stop moves them into its batch.
void BM_ObservationReporterCycle(benchmark::State& state) {
  auto out = std::make_shared<CountingPusher>();
  fq::FakeClock clock;
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    // Each iteration stops its reporter, so the next one gets a new store and a new reporter.
    auto store = std::make_shared<PreparedStore>();
    store->queued = Groups();
    auto r = *rep::NewObservationReporter(rep::NewStaticRuntime({.clock = &clock}), "bench", out,
                                          nullptr, nullptr, store);
    (void)r->Start(fq::Background());
    state.ResumeTiming();
    (void)r->Stop(fq::Background());
  }
  // Items are groups, so 20 iterations count as 2,000,000.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kGroups));
}
BENCHMARK(BM_ObservationReporterCycle)->Iterations(20)->UseRealTime();

void BM_MoveGroups(benchmark::State& state) {
  CountingPusher out;
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    auto queued = Groups();
    state.ResumeTiming();
    // Declared inside the loop body, so freeing the groups at its end happens with the timer
    // running.
    fq::model::Observations batch;
    batch.Groups = std::move(queued);
    size_t n = 0;
    for (const auto& g : batch.Groups) n += g->Observations.size();
    benchmark::DoNotOptimize(n);
    (void)out.BatchPush(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kGroups));
}
BENCHMARK(BM_MoveGroups)->Iterations(20)->UseRealTime();

constexpr int kSources = 200;
constexpr int kClusters = 50;
constexpr int kSamples = 10;

// Returns the list by value, but the copies point to the same Clusters objects, so whatever the
// reporter changes in them stays changed. That is why the benchmark puts in a new snapshot for
// each cycle.
class SnapshotProvider final : public fq::workflow::ptypes::output::ClusterProvider {
 public:
  std::vector<std::shared_ptr<fq::model::Clusters>> Clusters() override { return sources; }
  std::vector<std::shared_ptr<fq::model::Clusters>> ExpvarClusters() override { return sources; }
  std::vector<std::shared_ptr<fq::model::Clusters>> sources;
};

// 200 sources of 50 patterns with 10 sample lines each, every pattern in the destination choice.
std::vector<std::shared_ptr<fq::model::Clusters>> Snapshot() {
  // In total 200 * 50 = 10,000 clusters and 100,000 sample lines.
  std::vector<std::shared_ptr<fq::model::Clusters>> out;
  for (int s = 0; s < kSources; ++s) {
    auto src = std::make_shared<fq::model::Clusters>();
    src->SourceDef.Tag = fq::Sprintf("src%d", s);
    src->SourceDef.Type = "File";
    src->SourceDef.Path = fq::Sprintf("/var/log/app%d.log", s);
    src->Config = std::make_shared<fq::model::ClusterRule>();
    std::vector<std::shared_ptr<fq::model::Cluster>> bucket;
    for (int c = 0; c < kClusters; ++c) {
      auto cl = std::make_shared<fq::model::Cluster>();
      cl->Data = std::make_shared<fq::model::ClusterData>();
      cl->Data->Pattern = fq::Sprintf("GET /api/<*> status <*> pattern %d", c);
      cl->Data->FriendlyName = fq::Sprintf("pattern_%d", c);
      cl->PeriodicCounter = 5;
      // Given the same kSamples as the number of lines written below.
      cl->Samples = fq::model::NewLogBuffer(kSamples, std::nullopt, std::nullopt);
      for (int i = 0; i < kSamples; ++i) {
        auto l = std::make_shared<fq::model::Log>();
        const std::string raw = fq::Sprintf("GET /api/items status 200 sample %d", i);
        l->RawData.assign(raw.begin(), raw.end());
        l->Timestamp = i;
        cl->Samples->Write(std::move(l));
      }
      bucket.push_back(std::move(cl));
    }
    // One inner list, at index 0, which is where the plain loop reads. Copying bucket copies only
    // the shared pointers.
    src->StreamingDestinationClusters = {bucket};
    out.push_back(std::move(src));
  }
  return out;
}

void BM_ClusterReporterCycle(benchmark::State& state) {
  auto out = std::make_shared<CountingPusher>();
  auto provider = std::make_shared<SnapshotProvider>();
  fq::FakeClock clock;
  auto r = rep::NewClusterReporter(rep::NewStaticRuntime({.clock = &clock}), "bench", provider,
                                   out, 10, false);
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    // Replacing the old snapshot also drops the provider's hold on it while the timer is paused.
    provider->sources = Snapshot();
    state.ResumeTiming();
    // Called directly, without starting the reporter, so one iteration is exactly one cycle.
    r->Report();
  }
  state.SetItemsProcessed(state.iterations() * kSources * kClusters);
}
BENCHMARK(BM_ClusterReporterCycle)->Iterations(10)->UseRealTime();

// Builds two groups for each cluster, one with the pattern and one with its samples, and pushes
// them all as a single batch. A cycle gives 20,000 groups holding 10,000 pattern and 100,000
// sample observations.
void BM_PlainClusterGroups(benchmark::State& state) {
  CountingPusher out;
  for (auto _ : fq::bench::Counted(state)) {
    state.PauseTiming();
    auto sources = Snapshot();
    state.ResumeTiming();
    fq::model::Observations batch;
    for (const auto& src : sources) {
      // Worked out once per source, then copied into the attributes of its 100 groups.
      const std::string full = src->SourceDef.ClusterFullSourceName();
      for (const auto& c : src->StreamingDestinationClusters[0]) {
        // Makes a new attributes object on each call. For cluster 7 the names come out as
        // "pattern_7.count" and "pattern_7.sample".
        auto attrs = [&](std::string_view suffix, std::string_view type) {
          auto a = std::make_shared<fq::model::ObservationAttributes>();
          a->Source = full;
          a->Name = fq::Sprintf("%s.%s", c->Data->FriendlyName, suffix);
          a->SourceType = src->SourceDef.Type;
          a->LogType = std::string(type);
          a->LogPattern = c->Data->Pattern;
          return a;
        };
        auto pg = std::make_shared<fq::model::ObservationGroup>();
        pg->Attributes = attrs("count", "cluster_pattern");
        auto po = std::make_shared<fq::model::Observation>();
        po->StringValue = c->Data->Pattern;
        // The counter must be read before it is zeroed below; with the snapshot's value the tag is
        // "5".
        po->Tags = {{"pattern_count", std::to_string(c->PeriodicCounter)},
                    {"sentiment_score", fq::Sprintf("%.2f", c->SentimentScore)}};
        pg->Observations.push_back(std::move(po));
        auto sg = std::make_shared<fq::model::ObservationGroup>();
        sg->Attributes = attrs("sample", "cluster_sample");
        for (const auto& l : c->Samples->ReadAndReset()) {
          auto o = std::make_shared<fq::model::Observation>();
          o->StringValue = std::string(l->RawData.begin(), l->RawData.end());
          o->Timestamp = l->Timestamp;
          sg->Observations.push_back(std::move(o));
        }
        // Ends the period for this cluster. Along with ReadAndReset above, it changes the
        // snapshot, so each iteration needs a new one.
        c->PeriodicCounter = 0;
        batch.Groups.push_back(std::move(pg));
        batch.Groups.push_back(std::move(sg));
      }
    }
    (void)out.BatchPush(batch);
  }
  // Items are clusters, 10,000 per cycle, as in the reporter's benchmark, so the two rates can be
  // compared.
  state.SetItemsProcessed(state.iterations() * kSources * kClusters);
}
BENCHMARK(BM_PlainClusterGroups)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each repetition calls the benchmark function again with fresh setup. Random interleaving mixes
  // the repetitions of different benchmarks, so a slow spell on the machine is less likely to fall
  // on one side of a pair.
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // The workflow's time goes first and the plain loop's second, in all three calls.
        fq::bench::PrintSpeedRatio("log buffered pusher", r.RealPerIteration("BM_LogBufferedPusher"),
                                   r.RealPerIteration("BM_PlainBatches"));
        fq::bench::PrintSpeedRatio("cluster reporter cycle",
                                   r.RealPerIteration("BM_ClusterReporterCycle"),
                                   r.RealPerIteration("BM_PlainClusterGroups"));
        fq::bench::PrintSpeedRatio("observation reporter cycle",
                                   r.RealPerIteration("BM_ObservationReporterCycle"),
                                   r.RealPerIteration("BM_MoveGroups"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
