// The graph's statistics inputs. Three collect on a period and hand one metric item per gauge to
// their input node: the agent's own figures ("AgentStats"), the host's ("SystemStats") and the
// containers' ("ContainerStats"). Three more turn what other parts of the run publish on the
// event bus into items: component health ("AgentComponentsHealth"), node health
// ("AgentNodeHealth") and the pipelines' traffic statistics ("PipelineIOStats").
//
//   auto t = stats::NewSystemStatsTailer(stats::StatsView::From(runtime), def, node);
//   t->Start(ctx);  ...  t->Stop(deadline);   // Stop runs one last collection
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/base/channel.h"
#include "fq/base/registry.h"
#include "fq/base/task.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/tailer.h"
#include "fq/metrics/registry.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/source_def.h"
#include "fq/stats/collectors.h"

namespace fq::graph::inputs {
struct GraphInputRequest;
}  // namespace fq::graph::inputs

namespace fq::graph::inputs::stats {

inline constexpr std::string_view kAgentStatsTailer = "fq-agent-stats-tailer";
inline constexpr std::string_view kDockerStatsTailer = "fq-docker-stats-tailer";
inline constexpr std::string_view kSystemStatsTailer = "fq-system-stats-tailer";
inline constexpr std::string_view kComponentHealthTailer = "fq-component-health-tailer";
inline constexpr std::string_view kNodeHealthTailer = "fq-node-health-tailer";
inline constexpr std::string_view kPipelineIOStatsTailer = "fq-pipeline-io-stats-tailer";

// What the statistics inputs take of the run.
struct StatsView {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::HealthManager> health;
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<item::Factory> items;
  Clock* clock = &SystemClock();
  std::string tag;
  std::string config_id;
  // The container engine of "ContainerStats"; the input cannot be made without one.
  std::function<Result<std::shared_ptr<fq::stats::ContainerEngine>>()> container_engine;
  // "/proc", or a fixture tree.
  std::string proc_root = "/proc";
  // The process-wide registry every gauge is also registered in.
  std::shared_ptr<metrics::R> default_registry = metrics::DefaultRegistry();

  static StatsView From(const InputsView& rt);
};

// The collection interval of a statistics input: the definition's, else 60 s (with a warning
// when it is set but not positive).
Duration StatsInterval(runtime::Logger& logger, const model::SourceDef& def);

// One collection: update the gauges registered in the given registries.
using CollectStep = std::function<void(const fq::stats::Registries&)>;

// A periodic statistics input: collects one interval after Start and on every tick after it, and
// once more at Stop; each collection's gauges become metric items with the input's source map.
class PeriodicTailer final : public ingest::Tailer,
                             public model::Reporter,
                             public std::enable_shared_from_this<PeriodicTailer> {
 public:
  // `item_tags`: custom tags of a gauge's attributes that its items carry as attributes.
  PeriodicTailer(StatsView view, std::string name, const model::SourceDef& def,
                 std::shared_ptr<InputNode> node, Duration interval, CollectStep collect,
                 std::function<void()> stop_collector, std::vector<std::string> item_tags = {});
  ~PeriodicTailer() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Runs the last collection, then stops the registry and the collector.
  Result<void> Stop(const Context& deadline) override;
  // Always "ok", with "running" and "component" = "tailer".
  fq::Health Health() override;

  Duration interval() const { return interval_; }
  const std::shared_ptr<metrics::R>& registry() const { return registry_; }

 private:
  void Run();
  void Ingest();

  StatsView view_;
  std::string name_;
  Value fq_map_;
  std::shared_ptr<InputNode> node_;
  Duration interval_;
  CollectStep collect_;
  std::function<void()> stop_collector_;
  std::vector<std::string> item_tags_;
  std::shared_ptr<metrics::R> registry_;
  std::mutex mu_;  // one collection at a time
  std::atomic<bool> running_{false};
  Channel<int> stop_{0};
  Task task_;
};

Result<std::shared_ptr<PeriodicTailer>> NewAgentStatsTailer(const StatsView& view,
                                                            const model::SourceDef& def,
                                                            std::shared_ptr<InputNode> node);
Result<std::shared_ptr<PeriodicTailer>> NewSystemStatsTailer(const StatsView& view,
                                                             const model::SourceDef& def,
                                                             std::shared_ptr<InputNode> node);
// Fails when the container engine cannot be reached ("Failed to initialize docker client" is
// logged).
Result<std::shared_ptr<PeriodicTailer>> NewContainerStatsTailer(const StatsView& view,
                                                                const model::SourceDef& def,
                                                                std::shared_ptr<InputNode> node);

// An input fed by the event bus: subscribed while it runs, each accepted event handed to the
// node as items.
class EventTailer final : public ingest::Tailer,
                          public model::Reporter,
                          public model::Subscriber,
                          public std::enable_shared_from_this<EventTailer> {
 public:
  enum class Kind { kComponentHealth, kNodeHealth, kPipelineIOStats };
  EventTailer(StatsView view, Kind kind, std::shared_ptr<InputNode> node);

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  void ProcessEvent(const model::EventData& event) override;

 private:
  std::vector<std::string> EventTypes() const;
  std::string Scope() const;

  StatsView view_;
  Kind kind_;
  std::string name_;
  std::shared_ptr<InputNode> node_;
  std::mutex mu_;  // the health inputs hand one event's items at a time
  std::atomic<bool> running_{false};
};

std::shared_ptr<EventTailer> NewComponentHealthTailer(const StatsView& view,
                                                      std::shared_ptr<InputNode> node);
std::shared_ptr<EventTailer> NewNodeHealthTailer(const StatsView& view,
                                                 std::shared_ptr<InputNode> node);
std::shared_ptr<EventTailer> NewPipelineIOStatsTailer(const StatsView& view,
                                                      std::shared_ptr<InputNode> node);

// Adds the makers of the six statistics source types to the graph input table.
Result<void> RegisterStatsInputs(
    Registry<std::function<Result<std::shared_ptr<ingest::Tailer>>(const GraphInputRequest&)>>&
        table);

}  // namespace fq::graph::inputs::stats
