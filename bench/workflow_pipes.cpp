// The workflow engine's hot path: a million records through the router, the source-level, the
// source-workflow and one rule pipe whose rows only pass records on, in synchronous mode, with
// the default unbuffered hand-over (each pipe's turn taken in the routing task) and with
// FQ_LOGPIPE_CHAN_SIZE=100 (a task per pipe), against the same records made and handed to the
// same rows in a plain loop. And the local cluster store's samples from
// four threads against one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "fq/base/format.h"
#include "fq/metrics/registry.h"
#include "fq/model/filter_def.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/pipeline/log_pipe.h"
#include "fq/workflow/pipeline/builder.h"
#include "fq/workflow/pipeline/router.h"
#include "fq/workflow/store/cluster_provider.h"
#include "fq/workflow/store/provider.h"
#include "fq/workflow/views.h"

namespace {

using namespace fq;
using namespace fq::workflow;
using namespace std::chrono_literals;

constexpr int64_t kRecords = 1'000'000;

// Hands every record on; the last row of the rule pipe also counts them. It keeps no context
// lines, so it can stand in for the context recorder too.
class PassThrough final : public ptypes::LogProcessor, public ptypes::ContextProvider {
 public:
  PassThrough(std::string name, std::atomic<int64_t>* counter)
      : name_(std::move(name)), counter_(counter) {}
  fq::Health Health() override { return LifecycleHealth("pass", true); }
  std::string Name() const override { return name_; }
  model::LogProcessResult Process(model::Log&) override {
    if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  Result<void> Start(ptypes::LogPipeHead&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  std::vector<std::shared_ptr<model::Log>> Read() override { return {}; }

 private:
  std::string name_;
  std::atomic<int64_t>* counter_;
};

std::shared_ptr<runtime::Logger> QuietLogger() {
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  logger->SetLevelWithName("error");
  return logger;
}

model::Message Record(int64_t i) {
  static const std::string line = "2024-05-01T12:00:00Z INFO request served in 45 ms id=";
  model::Message m;
  m.ID = "bench-source";
  std::string text = line + std::to_string(i);
  m.Data.assign(text.begin(), text.end());
  return m;
}

// One manager with one workflow and one file source whose rule pipe has one regex rule.
struct Engine {
  explicit Engine(std::map<std::string, std::string> settings) {
    for (auto ctor : {ptypes::ctor::kRegexParser, ptypes::ctor::kFieldAdder,
                      ptypes::ctor::kRegexFilter, ptypes::ctor::kTimeFilter,
                      ptypes::ctor::kDefaultLogLevelDetector, ptypes::ctor::kAnomalyContextRecorder,
                      ptypes::ctor::kIncomingLineTracker, ptypes::ctor::kNoOpIncomingLineTracker,
                      ptypes::ctor::kArchiveRecorder}) {
      (void)processors->Register(std::string(ctor), [](const ptypes::ProcessorRequest& r)
                                     -> Result<std::shared_ptr<ptypes::LogProcessor>> {
        return std::make_shared<PassThrough>(r.Name + "-" + r.Constructor, nullptr);
      });
    }
    (void)processors->Register(std::string(ptypes::ctor::kOccurrenceStatGenerator),
                               [this](const ptypes::ProcessorRequest& r)
                                   -> Result<std::shared_ptr<ptypes::LogProcessor>> {
                                 return std::make_shared<PassThrough>(r.Name + "-count", &seen);
                               });
    for (auto type : model::FilterDefTypes()) {
      if (type.empty()) continue;
      (void)filters->Register(std::string(type), [](const ptypes::FilterRequest& r)
                                  -> Result<std::shared_ptr<ptypes::LogProcessor>> {
        return std::make_shared<PassThrough>(r.Name, nullptr);
      });
    }
    RunViewsConfig c;
    c.logger = QuietLogger();
    c.tag = "bench";
    c.prom_enabled = false;
    c.filter_types = filters.get();
    c.processors = processors.get();
    for (const auto& [k, v] : settings) c.vars.Set(k, v);
    views = NewRunViews(std::move(c));

    auto clusters = store::NewClusterProvider(*views->Store(), "bench");
    auto made = store::NewProvider(*views->Store(), *clusters, nullptr, nullptr,
                                   {store::WithName(Sprintf("bench-%p", static_cast<void*>(this)))});
    store = *made;
    (void)store->Start(fq::Background());
    auto wf = std::make_shared<ptypes::WorkflowContext>();
    wf->Name = "bench";
    wf->Store = store;
    wf->HealthManager = model::NoOpHealthManager();
    wf->MetricsRegistryManager =
        std::make_shared<metrics::RegistryManager>(*views->Config().logger, SystemClock());

    router = std::make_shared<pipeline::Router>(views->Manager().router);
    (void)router->Start(fq::Background());
    model::PipelineDef def;
    def.Workflow = "bench";
    def.Source.Type = "File";
    def.Source.Path = "/var/log/bench.log";
    def.Source.Tag = "bench";
    def.Rule.Name = "rules";
    model::RegexRule rule;
    rule.Name = "served";
    rule.Pattern = Regex::MustCompile("served");
    def.Rule.Regexes = {rule};
    // What the manager's Add does: build, then register every new pipe with the router.
    builder = std::make_unique<pipeline::Builder>(views->Manager().builder, 60s, 3h, nullptr);
    auto pipes = builder->BuildPipes(wf, nullptr, def);
    if (!pipes || pipes->size() != 2) {
      std::fprintf(stderr, "building the pipes failed: %s\n",
                   pipes ? "unexpected pipes" : pipes.error().message().c_str());
      std::abort();
    }
    for (const auto& p : *pipes) (void)router->RegisterPipe(p, messages, def.Source);
    // The rows in the order a record meets them, for the plain loop.
    for (auto pipe = std::dynamic_pointer_cast<pipeline::DefaultLogPipe>((*pipes)[1]); pipe;) {
      for (const auto& p : pipe->Processors()) rows.push_back(p);
      auto next = pipe->Successors();
      pipe = next.empty() ? nullptr : std::dynamic_pointer_cast<pipeline::DefaultLogPipe>(next[0]);
    }
  }
  ~Engine() {
    (void)router->Stop(Background());
    (void)store->Stop(Background());
  }

  std::unique_ptr<ptypes::FilterTypeRegistry> filters = ptypes::NewFilterTypeRegistry();
  std::unique_ptr<ptypes::ProcessorRegistry> processors = ptypes::NewProcessorRegistry();
  std::shared_ptr<RunViews> views;
  std::shared_ptr<store::Provider> store;
  std::unique_ptr<pipeline::Builder> builder;
  std::shared_ptr<pipeline::Router> router;
  std::shared_ptr<model::MessageChannel> messages = std::make_shared<model::MessageChannel>(1000);
  std::vector<std::shared_ptr<ptypes::LogProcessor>> rows;
  // Counted by the routing task for every record: on a cache line of its own, so that the
  // producing loop's reads of the members above do not meet its writes.
  alignas(64) std::atomic<int64_t> seen{0};
};

// Arg 0: synchronous, 1: the default (unbuffered, in the pipe's turn), 2: a task per pipe with
// 100 places.
void BM_EnginePipes(benchmark::State& state) {
  std::map<std::string, std::string> settings;
  if (state.range(0) == 0) settings["FQ_LOG_PIPE_MODE"] = "sync";
  if (state.range(0) == 2) settings["FQ_LOGPIPE_CHAN_SIZE"] = "100";
  Engine e(settings);
  for (auto _ : fq::bench::Counted(state)) {
    const int64_t target = e.seen.load() + kRecords;
    for (int64_t i = 0; i < kRecords; ++i) (void)e.messages->Send(Background(), Record(i));
    while (e.seen.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_EnginePipes)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same records, made into log records as the router makes them and handed to the same rows.
void BM_PlainLoop(benchmark::State& state) {
  Engine e({});
  for (auto _ : fq::bench::Counted(state)) {
    for (int64_t i = 0; i < kRecords; ++i) {
      model::Message m = Record(i);
      ptypes::LogPtr log = ptypes::NewLog();
      log->SourceID = m.ID;
      log->OriginalByteSize = m.Size();
      log->RawData = std::move(m.Data);
      log->Fields.emplace(m.Fields);
      log->Timestamp = m.Timestamp;
      for (const auto& row : e.rows) benchmark::DoNotOptimize(row->Process(*log));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PlainLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: threads, each adding kSamples samples of its own source's clusters.
constexpr int kSamples = 200'000;
void BM_ClusterSamples(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  RunViewsConfig c;
  c.logger = QuietLogger();
  c.prom_enabled = false;
  auto views = NewRunViews(std::move(c));
  auto cp = std::make_shared<store::DefaultClusterProvider>(*views->Store(), "bench");
  (void)cp->Start(fq::Background());
  auto rule = std::make_shared<model::ClusterRule>();
  rule->Name = "patterns";
  rule->TopLimit = 10;
  rule->SampleSize = 2;
  rule->LoadFrequency = 1min;
  std::vector<model::SourceDef> sources(static_cast<size_t>(threads));
  std::vector<std::vector<std::shared_ptr<model::ClusterData>>> data(sources.size());
  for (size_t t = 0; t < sources.size(); ++t) {
    sources[t].Type = "File";
    sources[t].Tag = "bench";
    sources[t].Path = Sprintf("/var/log/app-%d.log", t);
    cp->RegisterClusterSource(rule, sources[t]);
    for (uint64_t id = 1; id <= 8; ++id) {
      auto d = std::make_shared<model::ClusterData>();
      d->ID = id;
      d->Pattern = Sprintf("pattern %d", id);
      data[t].push_back(d);
    }
  }
  model::Log line;
  line.RawData = {'l', 'i', 'n', 'e'};
  line.OriginalByteSize = 4;
  for (auto _ : fq::bench::Counted(state)) {
    line.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         SystemClock().Now().time_since_epoch())
                         .count();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const auto& mine = data[static_cast<size_t>(t)];
        for (int i = 0; i < kSamples; ++i)
          (void)cp->AddClusterSample(mine[static_cast<size_t>(i) % mine.size()], line, false,
                                     sources[static_cast<size_t>(t)]);
      });
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * kSamples);
  (void)cp->Stop(Background());
}
BENCHMARK(BM_ClusterSamples)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double plain = r.RealPerIteration("BM_PlainLoop");
        fq::bench::PrintSpeedRatio("engine sync against a plain loop",
                                   r.RealPerIteration("BM_EnginePipes/0/iterations:1/real_time"),
                                   plain);
        fq::bench::PrintSpeedRatio("engine unbuffered (default) against a plain loop",
                                   r.RealPerIteration("BM_EnginePipes/1/iterations:1/real_time"),
                                   plain);
        fq::bench::PrintSpeedRatio("engine with 100 places against a plain loop",
                                   r.RealPerIteration("BM_EnginePipes/2/iterations:1/real_time"),
                                   plain);
        // Total sample rate of four threads against one: per sample, one against four.
        const double one = r.RealPerIteration("BM_ClusterSamples/1/real_time");
        const double four = r.Divided(r.RealPerIteration("BM_ClusterSamples/4/real_time"), 4);
        fq::bench::PrintSpeedRatio("cluster samples, 4 threads against 1", four, one);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
