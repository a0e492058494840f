// The graph's Kubernetes metrics input (source type "K8sMetrics"): once per period it scrapes the
// kubelet's cAdvisor and metrics endpoints and the node exporter of its own node, keeps the lines
// each endpoint's catalogue names and hands one metric item per kept line to its input node.
// cAdvisor lines carry the source map of the pod's container they describe; the others the
// input's own.
//
//   auto t = k8smetrics::NewTailer(k8smetrics::MetricsView::From(runtime), params);
//   t->Start(ctx);  ...  t->Stop(deadline);
//
// The kubelet is reached over TLS verified against the cluster's authority, with the pod's
// service-account token; the node exporter speaks plain HTTP and gets no token.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/regex.h"
#include "fq/base/registry.h"
#include "fq/base/task.h"
#include "fq/graph/inputs/k8smetrics/catalogue.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/tailer.h"
#include "fq/item/factory.h"
#include "fq/item/metric_template.h"
#include "fq/model/health.h"
#include "fq/model/pods.h"
#include "fq/model/source_def.h"
#include "fq/net/client.h"
#include "fq/platform/kubernetes/config.h"

namespace fq::graph::inputs {
struct GraphInputRequest;
}  // namespace fq::graph::inputs

namespace fq::graph::inputs::k8smetrics {

inline constexpr std::string_view kTailerName = "fq-k8s-metrics-tailer";
inline constexpr int kKubeletPort = 10250;
inline constexpr int kNodeExporterPort = 9100;
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// What the input takes of the run.
struct MetricsView {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<item::Factory> items;
  std::shared_ptr<model::PodListener> pods;
  Clock* clock = &SystemClock();
  std::string config_id;
  std::string tag;                      // the agent's, on the HTTP clients' counters
  const runtime::Vars* vars = nullptr;  // the process's when absent
  // Where the pod's cluster configuration is read from.
  platform::kubernetes::InClusterOptions in_cluster;
  // The endpoint address of a collector type for the node's address; the kubelet's and the node
  // exporter's standard ones when absent.
  std::function<std::string(std::string_view type, std::string_view host)> endpoint;

  static MetricsView From(const InputsView& rt);
  std::string Var(std::string_view name) const;
};

struct TailerParams {
  model::SourceDef SourceDefinition;
  std::string IP;
  std::shared_ptr<InputNode> Node;
  Duration CollectionInterval{std::chrono::seconds(60)};
};

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  virtual Result<item::Items> Collect() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

class Tailer final : public ingest::Tailer,
                     public model::Reporter,
                     public std::enable_shared_from_this<Tailer> {
 public:
  Tailer(MetricsView view, TailerParams params,
         std::vector<std::unique_ptr<MetricCollector>> collectors);
  ~Tailer() override;

  std::string Name() const override { return std::string(kTailerName); }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  const std::vector<std::unique_ptr<MetricCollector>>& collectors() const { return collectors_; }

 private:
  void CollectOnce();

  MetricsView view_;
  TailerParams params_;
  std::vector<std::unique_ptr<MetricCollector>> collectors_;
  std::atomic<bool> running_{false};
  Channel<int> stop_{0};
  Task task_;
};

// The cAdvisor collector's series cache: each series (a line's name and label block as written)
// keeps the source map and attributes built at its first sighting while it keeps appearing.
class CAdvisorSeries {
 public:
  CAdvisorSeries(MetricsView view, model::SourceDef parent, std::string ip, Duration interval);
  // The item of one catalogued line; null when the line names no known pod and container.
  std::unique_ptr<item::Item> Craft(std::string_view series_key, const PrometheusMetric& line,
                                    const std::map<std::string, model::Pod>& pods,
                                    const std::map<std::string, model::K8sController>& roots);
  // One scrape line, parsed and crafted as above. A series already known reads only the
  // line's value and timestamp; the error is the line's parse error.
  Result<std::unique_ptr<item::Item>> CraftLine(
      std::string_view line, const std::map<std::string, model::Pod>& pods,
      const std::map<std::string, model::K8sController>& roots,
      const std::function<void(std::string_view piece)>& skipped = nullptr);
  // Drops the series not seen for one and a half periods; while a scrape is open, at its end.
  void Sweep();
  size_t size() const;

  // One scrape's lines, against the pods and controllers known when it began, which must stay
  // unchanged until its last line: a known series looks its pod up once per scrape. The first
  // scrape open holds the cache until it ends: its lines of known series take no lock (a sweep
  // meanwhile waits for its end), so while it is open no other thread reads lines into the
  // cache (Craft, CraftLine, Line). A scrape opened while another holds the cache takes the
  // lock for every line.
  class Scrape {
   public:
    Scrape(CAdvisorSeries& series, const std::map<std::string, model::Pod>& pods,
           const std::map<std::string, model::K8sController>& roots,
           std::function<void(std::string_view piece)> skipped = nullptr);
    ~Scrape();
    Scrape(const Scrape&) = delete;
    Scrape& operator=(const Scrape&) = delete;
    // The item of one line of the scrape body; null for a comment, a line whose metric the
    // catalogue does not name and one naming no known pod and container. The error is the
    // line's parse error.
    Result<std::unique_ptr<item::Item>> Line(std::string_view line);
    // The line at the start of `text` (the rest of the body as read so far) when it is one of
    // the series that came next in the scrape before, in the shape of most of its lines
    // (SampleReader::ReadToLineEnd), read in one pass without a search for its end; or when it
    // is a comment or a line whose metric the catalogue does not name, which gives nothing.
    // `length` is then its bytes with the line feed, and the item what Line gives for it.
    // Otherwise `length` is 0, nothing is read, and the line is for Line.
    std::unique_ptr<item::Item> LineAt(std::string_view text, size_t& length);
    // How many lines of known series LineAt read without a search for their end.
    size_t read_in_one_pass() const { return in_one_pass_; }

   private:
    CAdvisorSeries& series_;
    const std::map<std::string, model::Pod>& pods_;
    const std::map<std::string, model::K8sController>& roots_;
    std::function<void(std::string_view piece)> skipped_;
    uint64_t epoch_;
    WallTime began_;
    bool holds_ = false;  // this scrape holds the cache
    size_t in_one_pass_ = 0;
  };

 private:
  // A pod that series belong to, shared by them: whether it was in the pod map of the scrape
  // numbered `epoch`, so that a scrape looks each pod up once.
  struct PodSeen {
    std::string id;
    uint64_t epoch = 0;
    bool known = false;
  };
  struct Bucket {
    // What a known series' line reads first, together.
    std::string_view key;  // its key in buckets_
    bool braced = false;   // the key is a catalogued name and a label block
    // The key's first 16 bytes, which tell most other lines apart without a call.
    std::array<uint64_t, 2> head{};
    // The key's two parts, read by a line of the series: the name (the catalogue's own text)
    // and the label block, whose text the series of the same labels share (a container's
    // metrics), so that their lines compare with one copy of it, which stays in the cache.
    std::string_view name;
    std::string_view labels;
    // The series read after this one the last time: a scrape lists its series in the order
    // of the one before, so the next line's series is found without a look-up.
    const Bucket* next = nullptr;
    // The series read kAhead lines after this one the last time, whose entry is asked for
    // early enough to be at hand when its own contents are.
    const Bucket* ahead = nullptr;
    // Where the label block ends, when the series key holds all of it and it had no piece
    // to skip: a later line of the series then needs only its value parts read.
    size_t label_end = std::string::npos;
    std::shared_ptr<PodSeen> pod;
    WallTime last_accessed;
    // The series' items, which differ in value and time only. The members up to here are
    // what a known series' line reads; those after it, only its first line.
    std::optional<item::MetricTemplate> metric;
    std::shared_ptr<const std::string> label_block;  // what `labels` views
    const CollectorMetric* entry = nullptr;          // the name's catalogue entry
    std::shared_ptr<const TextMap> attributes;
    std::shared_ptr<const Value> fq_map;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // Asks for what the lines after the one of `b` read, in the order of the scrape before.
  static void Prefetch(const Bucket& b);
  // Notes that `b`'s line came kAhead lines after the one of the bucket noted then.
  void NoteAhead(Bucket* b);
  static constexpr size_t kAhead = 4;
  // The pod's record, shared by its series.
  std::shared_ptr<PodSeen> PodSeenOf(const std::string& pod_id);
  // The container's source map, shared by its series.
  std::shared_ptr<const Value> SourceMapOf(const model::SourceDef& def, const TextMap& labels);
  // The series key of a line: its name and label block as written.
  static std::string_view SeriesKeyOf(std::string_view line);
  // Whether the line's series key is the bucket's.
  static bool StartsWithKey(std::string_view line, const Bucket& b);
  // The series the line after the one of the line before comes from, as in the scrape before.
  Bucket* NextSeries() const {
    return last_ != nullptr ? const_cast<Bucket*>(last_->next) : nullptr;
  }
  // Notes that the line of `b` (or of no known series) came after the last one.
  void Saw(Bucket* b);
  // The item of a line of the known series `b` with its value parts read; null when its pod is
  // not in `pods` (asked once per scrape `epoch`, when not 0). `lock`, when it holds mu_, is
  // given up before the line is logged.
  std::unique_ptr<item::Item> KnownItem(Bucket& b, double value, int64_t ts,
                                        const std::map<std::string, model::Pod>& pods,
                                        uint64_t epoch, WallTime now,
                                        std::unique_lock<std::mutex>& lock);
  // Scrape::LineAt's work, for the scrape that holds the cache.
  std::unique_ptr<item::Item> KnownLineAt(std::string_view text,
                                          const std::map<std::string, model::Pod>& pods,
                                          uint64_t epoch, WallTime now, size_t& length);
  // What CraftLine does, within a scrape when `epoch` is not 0 (`now` its start); lines not
  // yet known to be catalogued (`catalogued` false) give null when they are not. `held`: the
  // caller's scrape holds the cache, so a known series' line takes no lock.
  Result<std::unique_ptr<item::Item>> CraftLineIn(
      std::string_view line, const std::map<std::string, model::Pod>& pods,
      const std::map<std::string, model::K8sController>& roots,
      const std::function<void(std::string_view piece)>& skipped, uint64_t epoch, WallTime now,
      bool catalogued, bool held);
  // Sweep's work, under mu_.
  void SweepLocked();
  std::unique_ptr<item::Item> CraftParsed(std::string_view key, const PrometheusMetric& line,
                                          const std::map<std::string, model::Pod>& pods,
                                          const std::map<std::string, model::K8sController>& roots,
                                          size_t label_end);
  MetricsView view_;
  model::SourceDef parent_;
  std::string ip_;
  Duration interval_;
  std::shared_ptr<const Regex> pod_id_re_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets_;
  // The source maps of the series' containers, by what they are made of.
  std::unordered_map<std::string, std::weak_ptr<const Value>> source_maps_;
  std::unordered_map<std::string, std::weak_ptr<PodSeen>> pods_seen_;
  // The label blocks of the series, by their text.
  std::unordered_map<std::string, std::weak_ptr<const std::string>, KeyHash, std::equal_to<>>
      label_blocks_;
  // The first template of each catalogued metric, whose map later series of the metric share.
  std::unordered_map<const CollectorMetric*, item::MetricTemplate> first_of_metric_;
  SampleReader samples_;                  // the value parts of known series' lines
  Bucket* last_ = nullptr;                // the series of the line before
  std::array<Bucket*, kAhead> recent_{};  // the series of the last kAhead lines, in a ring
  size_t recent_at_ = 0;
  uint64_t scrapes_ = 0;  // the number of the last scrape begun
  bool held_ = false;     // a scrape holds the cache
  bool sweep_due_ = false;  // a sweep came while it did: the scrape's end sweeps
};

// One collector per type the definition does not exclude ("cadvisor", "kubelet",
// "node_exporter"); "failed to create collector: %s, err: %v" when one cannot be made.
Result<std::shared_ptr<Tailer>> NewTailer(const MetricsView& view, TailerParams params);

// The node's first "InternalIP" address.
Result<std::string> GetNodeInternalIP(const MetricsView& view);

// The items of one scrape body of the kubelet's metrics endpoint (the bucket rule applied),
// for tests and the benchmark.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One line without its end; false stops the reading.
  virtual bool Line(std::string_view line) = 0;
  // A line at the start of `text` that the sink reads in one pass, finding its end as it reads
  // it: the bytes it took, line feed included (a line of at most kMaxLineBytes without it).
  // 0 when it took none: the reader then finds the line's end and hands it to Line. `text`
  // is the rest of what is read so far, which may end inside a line.
  virtual size_t LineAt(std::string_view text) {
    (void)text;
    return 0;
  }
};
// Reads lines of at most kMaxLineBytes; a longer one ends the reading without an error.
Result<void> ReadLines(net::Body& body, LineSink& sink);
// The same, reading through `buffer`, whose storage is kept for the next reading: a collector
// that scrapes every period allocates it once.
Result<void> ReadLines(net::Body& body, LineSink& sink, std::string& buffer);

// Adds the maker of "K8sMetrics" to the graph input table.
Result<void> RegisterMetricsInput(
    Registry<std::function<Result<std::shared_ptr<ingest::Tailer>>(const GraphInputRequest&)>>&
        table);

}  // namespace fq::graph::inputs::k8smetrics
