// The graph's Kubernetes traffic input (source type "K8sTraffic"): four interval histogram
// reporters, one per traffic measure (latency, communication count, inbound and outbound
// throughput), whose flushed metric items go to the input node. This platform has no traffic
// tracer: the run task only waits for the stop, and the reporters report what reaches them
// through their own channels.
//
//   auto t = k8straffic::NewTailer(k8straffic::TrafficView::From(runtime), source, node);
//   t->Start(ctx);  ...  t->Stop(deadline);
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/task.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/types.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/source_def.h"

namespace fq::graph::inputs::k8straffic {

inline constexpr std::string_view kTailerName = "k8s-traffic-tailer-v3";
inline constexpr Duration kProcessorHistogramInterval = std::chrono::seconds(12);
inline constexpr Duration kHistogramInterval = std::chrono::seconds(60);
inline constexpr Duration kReporterInterval = std::chrono::seconds(60);
inline constexpr Duration kRetention = std::chrono::hours(3);

// What the input takes of the run: the reporters' and histograms' runtime, which also answers
// the agent mode and the anomaly settings.
struct TrafficView {
  std::shared_ptr<const processors::reporters::RunReporterRuntime> reporters;

  static TrafficView From(const InputsView& rt);
};

// The histogram builder of one measure's reporter.
class HistBuilder final : public processors::reporters::HistogramBuilder {
 public:
  HistBuilder(std::shared_ptr<const processors::reporters::RunReporterRuntime> rt,
              Duration interval, std::vector<metrics::StatType> layer0_stats)
      : rt_(std::move(rt)), interval_(interval), layer0_stats_(std::move(layer0_stats)) {}

  // The reporter's final name ("...-reporter"), set once the reporter is made.
  std::string reporter_name;

  Result<processors::reporters::BuiltHistogram> Build(
      item::Item& item, const processors::reporters::MetricInfo& info,
      const std::string& group_name) override;

  Duration interval() const { return interval_; }
  // The two layer definitions every group's histogram gets.
  std::vector<metrics::histogram::LayerDef> Layers() const;
  // The options of a group's histogram made for `item`.
  std::vector<metrics::histogram::Option> Options(item::Item& item,
                                                  const processors::reporters::MetricInfo& info,
                                                  const std::string& group_name) const;

 private:
  std::shared_ptr<const processors::reporters::RunReporterRuntime> rt_;
  Duration interval_;
  std::vector<metrics::StatType> layer0_stats_;
};

class Tailer final : public ingest::Tailer,
                     public model::Reporter,
                     public Flusher,
                     public std::enable_shared_from_this<Tailer> {
 public:
  Tailer(TrafficView view, std::shared_ptr<InputNode> node);
  ~Tailer() override;

  std::string Name() const override { return std::string(kTailerName); }
  // Once; always succeeds.
  Result<void> Start(const Context& ctx) override;
  // Once, after Start; always succeeds.
  Result<void> Stop(const Context& deadline) override;
  // "ok", "running" and "component" = "tailer".
  fq::Health Health() override;
  // Hands every item to the input node, in order.
  void Flush(const Context& ctx, item::Items items, bool multi) override;

  // Latency, communication count, inbound and outbound throughput.
  const std::array<std::shared_ptr<processors::reporters::Reporter>, 4>& reporters() const {
    return reporters_;
  }
  const std::array<std::shared_ptr<HistBuilder>, 4>& builders() const { return builders_; }
  bool has_run_task() const { return task_.joinable(); }

 private:
  TrafficView view_;
  std::shared_ptr<InputNode> node_;
  std::string agent_mode_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  CancelFunc stop_;
  Task task_;
  std::array<std::shared_ptr<HistBuilder>, 4> builders_;
  std::array<std::shared_ptr<processors::reporters::Reporter>, 4> reporters_;
};

// The definition is not read on this platform.
std::shared_ptr<Tailer> NewTailer(TrafficView view, const model::SourceDef& source,
                                  std::shared_ptr<InputNode> node);

}  // namespace fq::graph::inputs::k8straffic
