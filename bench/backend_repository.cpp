// 200,000 log items through the graph's backend push strategy, the log repository it selects
// for the assigned store, the repository's streamer and the store client's bulk indexer to a
// fake Elasticsearch on loopback, against the same documents written with the log store's Send
// straight to the same fake, in one run. Goal: at least 0.6x the baseline's documents per
// second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/elastic/elastic_fake.h"
#include "fq/backend/repo/log/repo.h"
#include "fq/codec/record.h"
#include "fq/graph/outputs/backend/destination.h"
#include "fq/item/factory.h"
#include "fq/item/source_map.h"
#include "fq/model/noop.h"
#include "fq/stores/logrepo/repo.h"
#include "ratio_reporter.h"
#include "support/forwarding_admin_client.h"

namespace {

using namespace fq;  // NOLINT

constexpr size_t kItems = 200'000;
constexpr size_t kBatch = 10'000;

// Assigns the fake as the organisation's log store.
class LogStoreAdmin final : public test::ForwardingAdminClient {
 public:
  explicit LogStoreAdmin(std::string json) : json_(std::move(json)) {}
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context&) override {
    return model::LogBackend{"elasticco", json_};
  }

 private:
  std::string json_;
};

struct Bench {
  Bench() {
    es.KeepDocuments(false);
    if (!es.Start()) std::abort();
    model::ElasticResourcePayload p;
    p.Addresses = {es.URL()};
    p.Index = "logs";
    payload = std::make_shared<model::ElasticResourcePayload>(p);
    logger = runtime::NewDefaultLogger();
    logger->SetLevelWithName("error");
    factory = item::NewFactory(std::string(item::kSchemaFQ), {});
    item::SourceIdentity id;
    id.Type = "File";
    id.Tag = "prod";
    id.Host = "web-1";
    id.Path = "/var/log/app.log";
    id.Name = id.Path;
    id.ShortName = "app.log";
    const char* lines[] = {
        "GET /api/v1/orders/1234 200 12ms",
        "connection reset by peer while reading response header from upstream",
        "user \"alice\" logged in from 10.0.0.7",
        "payment <declined> & retried",
        "cache miss for key session:9f8e7d",
    };
    items.reserve(kItems);
    for (size_t i = 0; i < kItems; ++i) {
      auto it = factory->CreateLogItem(Value(item::CreateFqMap(id, "10.0.0.1", "cfg-1", nullptr)),
                                       lines[i % 5], {});
      it->SetTimestamp(1'704'164'645'000 + static_cast<int64_t>(i));
      items.push_back(std::move(it));
    }

    graph::outputs::backend::BackendDestinationView view;
    view.dest.logger = logger;
    view.dest.item_factory = factory;
    view.dest.org_id = "org-42";
    view.dest.tag = "prod";
    view.dest.config_id = "cfg-1";
    view.dest.host_name = "web-1";
    view.admin = std::make_shared<LogStoreAdmin>(*codec::EncodeJson(p));
    view.throttle = std::make_shared<model::NoOpThrottleManager>();
    view.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    auto s = graph::outputs::backend::NewBackendDestination(
        Background(), std::move(view), {{"log", true}, {"alert", true}}, false);
    if (!s) std::abort();
    strategy = *s;
    // The documents the strategy makes of the items, for the baseline.
    docs.reserve(kItems);
    for (auto& it : items) {
      auto log = strategy->CreateTemplateLog(*it);
      if (!log || !strategy->PopulateLogFromRawLog(*it, *log)) std::abort();
      docs.push_back(std::move(*log));
    }
    backend::repo::Deps deps;
    deps.logger = logger;
    auto client = backend::repo::log::NewElasticClient(deps, *payload, "logs", "bench-client");
    if (!client) std::abort();
    direct_client = *client;
    direct = stores::logrepo::NewRepo("bench", direct_client, {.logger = logger});
  }
  ~Bench() {
    (void)strategy->Stop(Background());
    (void)direct_client->Stop();
  }
  void WaitFor(size_t stored) const {
    while (es.StoredCount() < stored) std::this_thread::yield();
  }

  test::elastic::ElasticFake es;
  std::shared_ptr<model::ElasticResourcePayload> payload;
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<item::Factory> factory;
  std::vector<std::unique_ptr<item::Item>> items;
  std::vector<stores::elastic::Log> docs;
  std::shared_ptr<graph::outputs::backend::BackendDestination> strategy;
  std::shared_ptr<stores::elastic::DefaultClient> direct_client;
  std::shared_ptr<stores::logrepo::DefaultRepo> direct;
};

// Made by the first benchmark that runs; main stops and destroys it before the process exits.
Bench*& Instance() {
  static Bench* b = nullptr;
  return b;
}

Bench& B() {
  Bench*& b = Instance();
  if (b == nullptr) b = new Bench();
  return *b;
}

void BM_StrategyToStore(benchmark::State& state) {
  Bench& b = B();
  std::vector<item::Item*> view;
  view.reserve(kItems);
  for (auto& it : b.items) view.push_back(it.get());
  for (auto _ : fq::bench::Counted(state)) {
    const size_t target = b.es.StoredCount() + kItems;
    for (size_t at = 0; at < kItems; at += kBatch) {
      if (!b.strategy->BatchPush(item::ItemSpan(view.data() + at, kBatch), {})) std::abort();
    }
    b.WaitFor(target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}

void BM_StoreSendDirect(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : fq::bench::Counted(state)) {
    const size_t target = b.es.StoredCount() + kItems;
    auto sent = stores::logrepo::Send<stores::elastic::Log>(
        Background(), b.docs, std::chrono::seconds(120),
        [&](const Context& c, const std::vector<stores::elastic::Log>& d,
            stores::elastic::FailureCallback f, stores::elastic::SuccessCallback s) {
          return b.direct->WriteLogs(c, d, f, s);
        });
    if (!sent) std::abort();
    b.WaitFor(target);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}

BENCHMARK(BM_StrategyToStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StoreSendDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  const int rc = fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        const double strategy = r.RealPerIteration("BM_StrategyToStore");
        const double direct = r.RealPerIteration("BM_StoreSendDirect");
        fq::bench::PrintSpeedRatio("strategy and log repository vs the store's Send", strategy,
                                   direct);
        if (strategy > 0) std::printf("strategy: %.0f documents per second\n", kItems / strategy);
        if (direct > 0) std::printf("direct: %.0f documents per second\n", kItems / direct);
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  // The stores' bulk workers and the strategy's tasks are still running here, the last flush of
  // a measured run possibly still in flight: left running, they would go on using objects that
  // the process's exit destroys. They are stopped and joined first.
  delete Instance();
  Instance() = nullptr;
  return rc;
}
