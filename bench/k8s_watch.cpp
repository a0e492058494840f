// 100,000 pod watch events (25,000 pods of one node added, modified twice and deleted) as one
// newline-separated JSON stream, read by the watch reader into the informer and through the
// pod listener into its pod table and the "add-pod" / "update-pod" / "delete-pod" events,
// against codec::ParseJson of the same lines alone. Prints the listener path's time as a
// multiple of the baseline's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/ingest/discovery/kubernetes/pod_listener.h"
#include "fq/net/http.h"
#include "fq/platform/kubernetes/informer.h"
#include "ratio_reporter.h"

namespace {

namespace k8s = fq::platform::kubernetes;
using fq::ingest::discovery::kubernetes::NewPodListener;
using fq::ingest::discovery::kubernetes::PodListenerOptions;

constexpr int kPods = 25'000;
// Each pod has four events: one ADDED, two MODIFIED and one DELETED. CountingBus waits for exactly
// this number, so it must change together with the passes in Stream().
constexpr int kEvents = 4 * kPods;

// Name and uid depend on i alone, so the four events of one i concern the same pod, while rv and
// restarts make each version differ. Pod 7 is named "checkout-7d9f8b6c5d-00007". The newline at
// the end separates the events in the stream.
std::string PodLine(std::string_view type, int i, int rv, int restarts) {
  return fq::Sprintf(
      "{\"type\":\"%s\",\"object\":{\"kind\":\"Pod\",\"apiVersion\":\"v1\",\"metadata\":{"
      "\"name\":\"checkout-7d9f8b6c5d-%05d\",\"namespace\":\"shop\",\"uid\":"
      "\"3caf475c-2788-49ce-9d10-%012d\",\"resourceVersion\":\"%d\",\"creationTimestamp\":"
      "\"2024-05-01T10:00:00Z\",\"labels\":{\"app\":\"checkout\",\"pod-template-hash\":"
      "\"7d9f8b6c5d\",\"tier\":\"backend\"},\"annotations\":{\"prometheus.io/scrape\":\"true\"},"
      "\"ownerReferences\":[{\"apiVersion\":\"apps/v1\",\"kind\":\"ReplicaSet\",\"name\":"
      "\"checkout-7d9f8b6c5d\",\"uid\":\"9a1c0e7e-5d7b-4a56-8f0e-2b3c4d5e6f70\",\"controller\":"
      "true}]},\"spec\":{\"nodeName\":\"node-1\",\"containers\":[{\"name\":\"app\",\"image\":"
      "\"registry.example/checkout:1.4.2\"},{\"name\":\"sidecar\",\"image\":"
      "\"registry.example/proxy:2.0\"}]},\"status\":{\"phase\":\"Running\",\"containerStatuses\":"
      "[{\"name\":\"app\",\"containerID\":\"containerd://%064d\",\"image\":"
      "\"registry.example/checkout:1.4.2\",\"restartCount\":%d,\"state\":{\"running\":{}}},"
      "{\"name\":\"sidecar\",\"containerID\":\"containerd://%064d\",\"image\":"
      "\"registry.example/proxy:2.0\",\"restartCount\":0,\"state\":{\"running\":{}}}]}}}\n",
      type, i, i, rv, i, restarts, i + 1);
}

std::shared_ptr<const std::string> Stream() {
  auto s = std::make_shared<std::string>();
  // Pre-increment gives the first event version 2 and the last 100,001, rising by one through the
  // whole stream.
  int rv = 1;
  // Each phase goes through the full set of pods before the next begins, so 25,000 pods are
  // present at once before the first is deleted.
  for (int i = 0; i < kPods; ++i) *s += PodLine("ADDED", i, ++rv, 0);
  // The pass number becomes the restart count, so both modifications change the pod's status and
  // not just its version.
  for (int pass = 1; pass <= 2; ++pass) {
    for (int i = 0; i < kPods; ++i) *s += PodLine("MODIFIED", i, ++rv, pass);
  }
  for (int i = 0; i < kPods; ++i) *s += PodLine("DELETED", i, ++rv, 2);
  return s;
}

// Lists nothing; the first watch replays the stream, later ones wait for the stop.
class ReplayListWatch final : public k8s::ListerWatcher<k8s::Pod> {
 public:
  explicit ReplayListWatch(std::shared_ptr<const std::string> stream)
      : stream_(std::move(stream)) {}
  fq::Result<k8s::ObjectList<k8s::Pod>> List(const fq::Context&) override {
    // The list is empty, so the pods can come only from the stream, whose versions start at 2,
    // after the "1" given here.
    return k8s::ObjectList<k8s::Pod>{"1", "", {}};
  }
  fq::Result<std::unique_ptr<k8s::Watcher<k8s::Pod>>> Watch(const fq::Context& ctx,
                                                            const std::string&) override {
    // The first call sees 0 and gets the stream. A later call blocks until the context is done,
    // which keeps the events from being replayed and counted twice and keeps a caller that watches
    // again from spinning. The counter is a plain int, so calls must not overlap.
    if (watched_++ > 0) {
      ctx.Done().Wait();
      return fq::Errorf("stopped");
    }
    return k8s::NewStreamWatcher<k8s::Pod>(fq::net::StringBody(stream_), "pods",
                                           k8s::kDefaultMaxWatchLineBytes);
  }
  std::string What() const override { return "pods"; }

 private:
  std::shared_ptr<const std::string> stream_;
  int watched_ = 0;
};

// Counts the listener's events and signals when all have come.
class CountingBus final : public fq::model::EventManager {
 public:
  bool Emit(const fq::model::EventData&) override {
    // Testing for equality on the atomic count sends the signal once, from whichever call brings
    // the last event. The channel holds one value, so the signal is kept even if the benchmark is
    // not yet waiting for it.
    if (++seen == kEvents) (void)all.TrySend(true);
    return true;
  }
  fq::Result<void> Subscribe(std::string_view, std::string_view,
                             const std::shared_ptr<fq::model::Subscriber>&) override {
    return fq::Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const fq::model::Subscriber&) override {}
  std::atomic<int> seen = 0;
  fq::Channel<bool> all{1};
};

void BM_WatchInformerPodTable(benchmark::State& state) {
  const auto stream = Stream();
  fq::runtime::Vars vars;
  // Matches the nodeName that PodLine writes into each pod.
  vars.Set("FQ_K8S_NODE_NAME", "node-1");
  std::shared_ptr<fq::runtime::Logger> logger = fq::runtime::NewDefaultLogger();
  logger->SetLevelWithName("error");
  size_t pods_seen = 0;
  for (auto _ : fq::bench::Counted(state)) {
    // A new bus per iteration starts the count at 0 with an empty channel.
    auto bus = std::make_shared<CountingBus>();
    PodListenerOptions o;
    o.name = "PodListener-bench";
    o.events = bus;
    o.logger = logger;
    // The options hold only a pointer, so vars is declared outside the loop and outlives each
    // listener.
    o.vars = &vars;
    // A null client is enough here, because the informer factory below ignores the client it is
    // given.
    o.new_client = []() -> fq::Result<std::shared_ptr<const k8s::Client>> {
      return std::shared_ptr<const k8s::Client>();
    };
    // Each informer gets its own ReplayListWatch, whose watch counter starts at 0, so the stream
    // is played again in each iteration. The text itself is shared and not copied.
    o.new_pod_informer = [&stream](std::shared_ptr<const k8s::Client>, bool, const std::string&) {
      return k8s::NewInformer<k8s::Pod>(std::make_shared<ReplayListWatch>(stream),
                                        {.resync_period = fq::Duration::zero()});
    };
    auto listener = NewPodListener(std::move(o));
    if (!listener->SubscribeToPodListener("bench", false, false)) {
      state.SkipWithError("subscription failed");
      break;
    }
    // The signal ends the measured wait. The limit of 120 seconds turns a lost event into a
    // reported error instead of a hang.
    if (!bus->all.ReceiveFor(std::chrono::seconds(120))) {
      state.SkipWithError("not every event arrived");
      break;
    }
    pods_seen += listener->GetPodMap().size();  // all deleted again: 0
    (void)listener->UnsubscribeFromPodListener("bench");
  }
  benchmark::DoNotOptimize(pods_seen);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// The benchmark's own thread mostly waits for the signal, so its CPU time would miss the work;
// wall time covers it.
BENCHMARK(BM_WatchInformerPodTable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseJsonLines(benchmark::State& state) {
  const auto stream = Stream();
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < stream->size();) {
    // PodLine ends each event with a newline, so find succeeds for each line. The views point into
    // the stream's text, which the shared pointer above keeps alive.
    size_t end = stream->find('\n', at);
    lines.emplace_back(stream->data() + at, end - at);
    at = end + 1;
  }
  for (auto _ : fq::bench::Counted(state)) {
    size_t ok = 0;
    // Adding the bool counts the lines that parsed and gives the loop a result that must be
    // computed.
    for (auto line : lines) ok += fq::codec::ParseJson(line).has_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ParseJsonLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // Both rows process the same 100,000 events per iteration, so their times can be divided
        // directly.
        fq::bench::PrintTimeRatio("k8s_watch", r.RealPerIteration("BM_WatchInformerPodTable"),
                                  r.RealPerIteration("BM_ParseJsonLines"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
