#include "fq/graph/inputs/factory.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/set.h"
#include "fq/graph/inputs/k8smetrics/tailer.h"
#include "fq/graph/inputs/hec/tailer.h"
#include "fq/graph/inputs/docker/tailer.h"
#include "fq/graph/inputs/k8straffic/tailer.h"
#include "fq/graph/inputs/memory.h"
#include "fq/graph/inputs/stats/tailers.h"
#include "fq/runtime/host.h"

namespace fq::graph::inputs {

TailerConsumerV2::TailerConsumerV2(std::shared_ptr<ingest::Tailer> tailer,
                                   std::shared_ptr<decorators::InputNodeIngester> ingester)
    : tailer_(std::move(tailer)), ingester_(std::move(ingester)) {}

Result<void> TailerConsumerV2::Start(const Context& ctx) {
  if (auto started = ingester_->Start(ctx); !started) {
    return Errorf("failed to start input node decorator, err: %v", started.error());
  }
  if (auto started = tailer_->Start(ctx); !started) {
    return Errorf("failed to start tailer, err: %v", started.error());
  }
  return {};
}

Result<void> TailerConsumerV2::Stop(const Context& ctx) {
  if (auto stopped = tailer_->Stop(ctx); !stopped) {
    return Errorf("failed to stop tailer, err: %v", stopped.error());
  }
  if (auto stopped = ingester_->Stop(ctx); !stopped) {
    return Errorf("failed to stop input node decorator, err: %v", stopped.error());
  }
  return {};
}

namespace {

const Set<std::string>& GraphOwnTypes() {
  static const Set<std::string> set{"Docker",          "MemoryInput",          "SplunkHEC",
                                    "K8sMetrics",      "K8sTraffic",           "AgentStats",
                                    "SystemStats",     "ContainerStats",       "AgentNodeHealth",
                                    "PipelineIOStats", "AgentComponentsHealth"};
  return set;
}

TextMap ToTextMap(const AttributeMap& attributes) {
  TextMap out;
  for (const auto& [k, v] : attributes) out.Set(k, v);
  return out;
}

}  // namespace

bool IsGraphOwnInputType(std::string_view source_type) {
  return GraphOwnTypes().Has(std::string(source_type));
}

std::unique_ptr<GraphInputRegistry> NewGraphInputRegistry() {
  return std::make_unique<GraphInputRegistry>(
      "source", [](std::string_view type) { return Sprintf("unsupported source type: %s", type); });
}

Result<void> Register(GraphInputRegistry& sources) {
  if (auto r = sources.Register("MemoryInput",
                                [](const GraphInputRequest& req) {
                                  return Result<std::shared_ptr<ingest::Tailer>>(NewMemoryTailer(
                                      MemoryRuntime::From(req.runtime), req.source,
                                      kMemoryInputAddress, req.node, req.attributes));
                                });
      !r) {
    return r;
  }
  if (auto r = sources.Register(
          "Docker",
          [](const GraphInputRequest& req) {
            auto made = docker::NewTailer(req.runtime, req.source, runtime::GetHostIP(),
                                          req.attributes, req.node);
            if (!made) return Result<std::shared_ptr<ingest::Tailer>>(std::unexpected(made.error()));
            return Result<std::shared_ptr<ingest::Tailer>>(std::move(*made));
          });
      !r) {
    return r;
  }
  if (auto r = sources.Register("K8sTraffic",
                                [](const GraphInputRequest& req) {
                                  return Result<std::shared_ptr<ingest::Tailer>>(
                                      k8straffic::NewTailer(
                                          k8straffic::TrafficView::From(req.runtime), req.source,
                                          req.node));
                                });
      !r) {
    return r;
  }
  if (auto r = stats::RegisterStatsInputs(sources); !r) return r;
  if (auto r = k8smetrics::RegisterMetricsInput(sources); !r) return r;
  return sources.Register("SplunkHEC", hec::InputMaker());
}

Result<void> FillInputTypes(InputTypes& types) {
  if (!types.sources) {
    std::shared_ptr<GraphInputRegistry> sources = NewGraphInputRegistry();
    if (auto r = Register(*sources); !r) return r;
    types.sources = std::move(sources);
  }
  if (!types.tailers) {
    auto tailers = ingest::NewTailerTypes();
    if (!tailers) return std::unexpected(tailers.error());
    types.tailers = std::move(*tailers);
  }
  if (!types.strategies) {
    auto strategies = ingest::discovery::NewStrategyTables();
    if (!strategies) return std::unexpected(strategies.error());
    types.strategies = std::move(*strategies);
  }
  return {};
}

Result<std::shared_ptr<ingest::Tailer>> NewTailerWith(
    const ingest::TailerRegistry& types, const InputsView& runtime,
    std::shared_ptr<graph::InputNode> node, const AttributeMap& attributes,
    std::shared_ptr<ingest::cursor::Provider> cursors, const TailerOptions& options,
    const model::SourceDef& source) {
  if (!node) return Errorf("no input node for source: %s", source.Name());
  model::SourceDef def = source;
  if (IsGraphOwnInputType(def.Type)) {
    if (!runtime.types.sources) {
      return Errorf("no table of the graph's own inputs to make source: %s", def.Name());
    }
    auto maker = runtime.types.sources->Find(def.Type);
    if (!maker) return std::unexpected(maker.error());
    return (**maker)(GraphInputRequest{runtime, node, attributes, def});
  }
  auto decorator = decorators::NewInputNodeIngester(
      {runtime.fq_pusher, runtime.item_factory, runtime.run.logger}, node, def);
  const TextMap attrs = ToTextMap(attributes);
  if (auto set = decorator->SetSource(def, runtime::GetHostIP(), runtime.GetConfigID(), &attrs);
      !set) {
    return std::unexpected(set.error());
  }
  ingest::TailerDeps deps{.ingester = decorator,
                          .cursors = std::move(cursors),
                          .generator = nullptr,
                          .metrics = decorator};
  auto made = ingest::NewTailer(runtime.ingest, deps, def, options, types);
  if (made.error) return std::unexpected(*made.error);
  if (!made.tailer) return Errorf("no input was made for source: %s", def.Name());
  return std::shared_ptr<ingest::Tailer>(
      std::make_shared<TailerConsumerV2>(std::move(made.tailer), std::move(decorator)));
}

Result<std::shared_ptr<ingest::Tailer>> NewTailer(const InputsView& runtime,
                                                  std::shared_ptr<graph::InputNode> node,
                                                  const AttributeMap& attributes,
                                                  std::shared_ptr<ingest::cursor::Provider> cursors,
                                                  const TailerOptions& options,
                                                  const model::SourceDef& source) {
  if (!runtime.types.tailers) {
    return Errorf("no input type table to make source: %s", source.Name());
  }
  return NewTailerWith(*runtime.types.tailers, runtime, std::move(node), attributes,
                       std::move(cursors), options, source);
}

}  // namespace fq::graph::inputs
