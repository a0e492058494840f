// What the graph's input side takes of the run: its services and item factory, the backend
// pusher the inputs send their own metrics to, and the first-generation inputs' view for the
// sources those inputs serve, and the type tables the run's inputs are made from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fq/base/duration.h"
#include "fq/base/registry.h"
#include "fq/graph/types.h"
#include "fq/ingest/discovery/registry.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/runtime.h"
#include "fq/item/runtime_view.h"
#include "fq/model/pods.h"
#include "fq/runtime/env.h"

namespace fq::stats {
class ContainerEngine;
}  // namespace fq::stats
namespace fq::platform::docker {
class Client;
}  // namespace fq::platform::docker

namespace fq::graph::inputs {

inline constexpr Duration kDefaultSourceDiscoveryInterval = std::chrono::seconds(5);

struct GraphInputRequest;
using GraphInputMaker =
    std::function<Result<std::shared_ptr<ingest::Tailer>>(const GraphInputRequest&)>;
using GraphInputRegistry = Registry<GraphInputMaker>;

// The type tables one run's inputs are made from, each filled by its folder's Register.
struct InputTypes {
  // The graph's own inputs by source type ("MemoryInput", "Docker", "K8sTraffic", ...).
  std::shared_ptr<const GraphInputRegistry> sources;
  // The first-generation inputs that serve every other source type.
  std::shared_ptr<const ingest::TailerRegistry> tailers;
  // The discovery strategies of the watched source types.
  std::shared_ptr<const ingest::discovery::StrategyTables> strategies;
};

// Fills the tables `types` lacks; the ones it has stay.
Result<void> FillInputTypes(InputTypes& types);

struct InputsView {
  model::RunServices run;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<StoppableItemPusher> fq_pusher;  // may be absent: input metrics are then dropped
  std::shared_ptr<const ingest::FactoryView> ingest;  // never null once made by From
  // What the pod-log strategy of "K8s" sources reads and registers with; the no-op forms when
  // absent.
  std::shared_ptr<model::PodListener> pod_listener;
  std::shared_ptr<model::PodCounter> pod_counter;
  // Put in front of the pod log folder's globs: tests keep a pod log tree in a folder.
  std::string pod_log_root;
  // The environment table the discovery strategies read; the process's when absent.
  const runtime::Vars* vars = nullptr;
  // The container engine the container statistics input reads; without one that input cannot
  // be made.
  std::function<Result<std::shared_ptr<stats::ContainerEngine>>()> container_engine;
  // The host statistics inputs read this tree ("/proc" when empty).
  std::string proc_root;
  // The container engine of "Docker" and "ECS" sources; the process's client when absent.
  std::function<Result<std::shared_ptr<platform::docker::Client>>()> docker_client;
  // The run's type tables; no input of a type can be made without its table.
  InputTypes types;

  runtime::Logger& Logger() const { return *run.logger; }
  Clock& GetClock() const { return *run.clock; }
  const std::string& GetConfigID() const { return run.settings->ConfigID; }
  const std::string& GetTag() const { return run.settings->Tag; }
  bool GetRunningConfigTest() const { return run.settings->RunningConfigTest; }
  // The run's interval, or 5 s when it set none.
  Duration GetSourceDiscoveryInterval() const {
    auto d = run.settings->SourceDiscoveryInterval;
    return d > Duration::zero() ? d : kDefaultSourceDiscoveryInterval;
  }

  // Without `ingest`, the first-generation view is made from the run's services; the tables
  // `types` lacks are made for this view.
  static InputsView From(const item::GraphServices& services,
                         std::shared_ptr<StoppableItemPusher> fq_pusher = nullptr,
                         std::shared_ptr<const ingest::FactoryView> ingest = nullptr,
                         InputTypes types = {}) {
    InputsView rt;
    rt.run = services.run;
    rt.item_factory = services.item_factory;
    rt.fq_pusher = std::move(fq_pusher);
    rt.ingest = std::move(ingest);
    if (!rt.ingest) rt.ingest = ingest::RuntimeFrom(services.run);
    rt.types = std::move(types);
    if (auto filled = FillInputTypes(rt.types); !filled && rt.run.logger) {
      rt.Logger().Error("Failed to make the input type tables, err: %v", filled.error());
    }
    return rt;
  }
};

}  // namespace fq::graph::inputs
