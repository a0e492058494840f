// A 5 MB cAdvisor scrape body through the line reader, the line parser, the catalogue look-up and
// a warm series cache to metric items, against the floor for the same bytes: splitting them into
// lines and each line into its blank-separated parts. Prints the rate ratio after the table.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/graph/inputs/k8smetrics/tailer.h"
#include "fq/item/metric_template.h"
#include "fq/item/source_map.h"
#include "fq/net/http.h"
#include "fq/runtime/logger.h"
#include "ratio_reporter.h"

namespace {

namespace km = fq::graph::inputs::k8smetrics;

constexpr size_t kBodyBytes = 5u << 20;
constexpr int kPods = 40;

std::string PodUID(int i) { return fq::Sprintf("%08x-0000-1111-2222-333344445555", i); }

// Lines as the kubelet's cAdvisor endpoint writes them: every pod's containers with the
// catalogued metrics and as many uncatalogued ones, until the body has 5 MB.
const std::string& Body();

// The body as the line reader reads it, sharing the bytes: the subject does not copy its input.
std::shared_ptr<fq::net::Body> Scrape() {
  static const auto bytes = std::make_shared<const std::string>(Body());
  return fq::net::StringBody(bytes);
}

const std::string& Body() {
  static const std::string body = [] {
    const char* kept[] = {"container_cpu_usage_seconds_total", "container_memory_usage_bytes",
                          "container_network_receive_bytes_total", "container_processes",
                          "container_fs_reads_bytes_total"};
    const char* dropped[] = {"container_fs_inodes_free", "container_memory_cache",
                             "container_spec_memory_limit_bytes", "container_threads_max",
                             "container_tasks_state"};
    std::string out;
    int series = 0;
    while (out.size() < kBodyBytes) {
      const int pod = series % kPods;
      const int container = (series / kPods) % 8;
      const std::string labels = fq::Sprintf(
          R"({container="c%d",cpu="total",device="/dev/sda",id="/kubepods/burstable/pod%s/%012x",image="registry.example/app:%d",interface="eth0",name="%012x",namespace="ns%d",pod="pod-%d"})",
          container, PodUID(pod), series, container, series, pod % 5, pod);
      for (const char* m : kept) out += fq::Sprintf("%s%s %d 1700000000000\n", m, labels, series);
      for (const char* m : dropped)
        out += fq::Sprintf("%s%s %d 1700000000000\n", m, labels, series);
      ++series;
      if (series % 997 == 0) series = 0;  // the same series again, as the next scrape brings
    }
    return out;
  }();
  return body;
}

struct Fixture {
  std::shared_ptr<fq::runtime::Logger> logger = [] {
    auto l = fq::runtime::NewDefaultLogger();
    l->SetLevel(fq::runtime::Level::kError);
    return std::shared_ptr<fq::runtime::Logger>(std::move(l));
  }();
  fq::FakeClock clock;
  km::MetricsView view = [this] {
    km::MetricsView v;
    v.logger = logger;
    v.items = std::make_shared<fq::item::Factory>(std::string(fq::item::kSchemaFQ));
    v.clock = &clock;
    v.config_id = "conf";
    return v;
  }();
  std::map<std::string, fq::model::Pod> pods = [] {
    std::map<std::string, fq::model::Pod> out;
    for (int i = 0; i < kPods; ++i) {
      fq::model::Pod p;
      p.Name = fq::Sprintf("pod-%d", i);
      p.Namespace = fq::Sprintf("ns%d", i % 5);
      p.UID = PodUID(i);
      p.Labels = {{"app", "web"}, {"tier", "front"}};
      p.OwnerReferences = {{"ReplicaSet", "web-7d9f8", "r1", true}};
      out[p.UID] = p;
    }
    return out;
  }();
  km::CAdvisorSeries series{view, {}, "10.0.0.1", std::chrono::seconds(60)};
  std::string buffer;  // the line reader's, which the collector keeps between scrapes
};

// What the collector does with each line of one scrape.
class ItemSink final : public km::LineSink {
 public:
  ItemSink(Fixture& f) : scrape_(f.series, f.pods, roots_) {}
  bool Line(std::string_view line) override {
    auto item = scrape_.Line(line);
    if (item && *item) ++items;
    return true;
  }
  size_t LineAt(std::string_view text) override {
    size_t length = 0;
    if (scrape_.LineAt(text, length)) ++items;
    return length;
  }
  size_t items = 0;

 private:
  std::map<std::string, fq::model::K8sController> roots_;
  km::CAdvisorSeries::Scrape scrape_;
};

// One scrape of the body; its own function, so that a profile can count what one scrape costs
// (valgrind --tool=callgrind --toggle-collect='*ScrapeOnce*').
[[gnu::noinline]] size_t ScrapeOnce(Fixture& f) {
  ItemSink sink(f);
  auto body = Scrape();
  (void)km::ReadLines(*body, sink, f.buffer);
  return sink.items;
}

void BM_CAdvisorScrapeToItems(benchmark::State& state) {
  Fixture f;
  {
    ItemSink warm(f);  // the cache is warm, as from the second scrape on
    auto body = Scrape();
    (void)km::ReadLines(*body, warm, f.buffer);
  }
  size_t items = 0;
  for (auto _ : fq::bench::Counted(state)) items += ScrapeOnce(f);
  benchmark::DoNotOptimize(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_CAdvisorScrapeToItems)->Unit(benchmark::kMillisecond);

// One scrape's worth of items of one series, each made and freed; its own function for a
// profile, as ScrapeOnce.
[[gnu::noinline]] size_t MakeItemsOnce(const fq::item::MetricTemplate& series, size_t count,
                                       fq::WallTime now) {
  size_t items = 0;
  for (size_t i = 0; i < count; ++i) {
    auto item = series.Make(1.0, now);
    items += item != nullptr;
  }
  return items;
}

// What the subject cannot go below: making the same number of metric items from a series'
// template already at hand, as the scrape makes them, with no reading or parsing at all.
void BM_MetricItemsAlone(benchmark::State& state) {
  Fixture f;
  ItemSink count(f);
  {
    auto body = Scrape();
    (void)km::ReadLines(*body, count);
  }
  fq::model::SourceDef def;
  def.Type = "K8s";
  def.PodNamespace = "ns1";
  def.PodName = "pod-1";
  def.ContainerName = "c1";
  def.ContainerImage = "registry.example/app:1";
  def.PodOwner = "ReplicaSet/web-7d9f8";
  fq::TextMap labels;
  for (const char* k : {"controllerName", "controllerKind", "controllerLogicalName",
                        "labels.app", "labels.tier", "pod_id", "docker_id"}) {
    labels.Set(k, "some-value-0000-1111");
  }
  const fq::Value fq_map(fq::item::CreateFqMapFromSourceDef(def, "10.0.0.1", "conf", &labels));
  fq::TextMap attributes;
  attributes.Set("__metric_category", "K8s/cadvisor");
  attributes.Set("cpu", "total");
  const fq::Value name(std::string_view("fq_k8s_metric_container_cpu_usage_seconds.value"));
  const auto series = fq::item::MetricTemplate::WithSharedName(*f.view.items, fq_map, name,
                                                               "value", attributes);
  size_t items = 0;
  for (auto _ : fq::bench::Counted(state)) items += MakeItemsOnce(series, count.items, f.clock.Now());
  benchmark::DoNotOptimize(items);
}
BENCHMARK(BM_MetricItemsAlone)->Unit(benchmark::kMillisecond);

void BM_SplitLinesAndParts(benchmark::State& state) {
  size_t parts = 0;
  for (auto _ : fq::bench::Counted(state)) {
    std::string_view rest = Body();
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
      fields.clear();
      while (!line.empty()) {
        const size_t sp = line.find(' ');
        fields.push_back(line.substr(0, sp));
        line.remove_prefix(sp == line.npos ? line.size() : sp + 1);
      }
      parts += fields.size();
    }
  }
  benchmark::DoNotOptimize(parts);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_SplitLinesAndParts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintSpeedRatio("cadvisor_scrape",
                                   r.RealPerIteration("BM_CAdvisorScrapeToItems"),
                                   r.RealPerIteration("BM_SplitLinesAndParts"));
        fq::bench::PrintSpeedRatio("cadvisor_scrape items alone",
                                   r.RealPerIteration("BM_MetricItemsAlone"),
                                   r.RealPerIteration("BM_SplitLinesAndParts"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
