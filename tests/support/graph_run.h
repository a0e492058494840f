// A graph built and run over a fake run as the agent's run builds it: the flow services (node
// view, run services, diagnostics, node catalogue), a watch master (the file inputs' own on a
// stop register of its own, or one the test gives) and CreateExecutionFlow. For the test binaries
// that link the graph.
//
//   model::testing::FakeRun run;
//   auto flow = test::GraphRun::Create(run, factory, *cfg, registry, catalogue,
//                                      {.events = recording_events});
//   ASSERT_TRUE(flow) << flow.error().message();
//   ASSERT_TRUE((*flow)->graph().Start(Background()));
//   ...
//   ASSERT_TRUE((*flow)->Stop());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/flow_services.h"
#include "fq/graph/inputs/runtime.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/node/node.h"
#include "fq/graph/registry.h"
#include "fq/ingest/runtime.h"
#include "fq/item/factory.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"
#include "model/fake_run.h"

namespace fq::test {

struct GraphRunOptions {
  // The run's event manager instead of the fake run's.
  std::shared_ptr<model::EventManager> events = nullptr;
  // The graph's watch master; none: the file inputs' own over the run's services.
  std::shared_ptr<graph::WatchMaster> watch_master = nullptr;
  std::string tag = "tag";
  bool backend_enabled = false;
  // The settings table the inputs and the graph read; none: an empty one of the run's own.
  const runtime::Vars* vars = nullptr;
  // Changes the inputs' view before their watch master is made (not called with a given one).
  std::function<void(graph::inputs::InputsView&)> tune_inputs = nullptr;
  // Changes the flow services before the graph is built.
  std::function<void(graph::FlowServices&)> tune_services = nullptr;
};

class GraphRun {
 public:
  static Result<std::unique_ptr<GraphRun>> Create(
      model::testing::FakeRun& run, std::shared_ptr<item::Factory> factory,
      const config::v3::Config& cfg, graph::NodeRegistry& registry,
      std::shared_ptr<graph::nodespec::Manager> catalogue, GraphRunOptions options = {}) {
    using namespace std::chrono_literals;
    auto flow = std::unique_ptr<GraphRun>(new GraphRun);
    const runtime::Vars* vars = options.vars != nullptr ? options.vars : &flow->vars_;
    flow->hooks_.vars = vars;  // persisting off, FQ_FRESH_FILE_AGE_LIMIT empty
    auto services = run.Services();
    if (options.events) services.event_manager = options.events;
    item::GraphServices graph_services{services, factory};
    flow->wm_ = options.watch_master;
    if (!flow->wm_) {
      auto view = graph::inputs::InputsView::From(graph_services, nullptr,
                                                  ingest::RuntimeFrom(services, flow->hooks_));
      if (options.tune_inputs) options.tune_inputs(view);
      flow->root_ = runtime::NewStopRegister("RunConfigV3-Stopper", 10s, *run.log.logger);
      flow->wm_ = graph::inputs::NewWatchMaster(view, *flow->root_, nullptr);
    }

    graph::FlowServices rt;
    rt.node = graph::node::NodeView{run.health, std::move(options.tag), factory, run.log.logger,
                                    &run.clock};
    rt.services = graph_services;
    rt.diagnostics = std::make_shared<graph::diagnostic::NoOpManager>();
    rt.node_specs = std::move(catalogue);
    if (options.tune_services) options.tune_services(rt);
    graph::executionflow::FlowInputs in;
    in.watch_master = flow->wm_;
    in.config = &cfg;
    in.registry = &registry;
    in.backend_enabled = options.backend_enabled;
    in.graph_options.vars = vars;
    auto g = graph::executionflow::CreateExecutionFlow(Background(), rt, in);
    if (!g) return std::unexpected(g.error());
    flow->graph_ = std::move(*g);
    return flow;
  }

  graph::Graph& graph() { return *graph_; }

  // Stops the inputs first (when the run made their watch master), then the graph.
  Result<void> Stop() {
    if (root_) {
      if (auto stopped = root_->Stop(Background()); !stopped) return stopped;
    }
    return graph_->Stop(Background());
  }

 private:
  GraphRun() = default;

  runtime::Vars vars_;
  ingest::RunHooks hooks_;
  std::unique_ptr<runtime::StopRegister> root_;
  std::shared_ptr<graph::WatchMaster> wm_;
  std::unique_ptr<graph::Graph> graph_;
};

}  // namespace fq::test
