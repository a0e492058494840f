// A v3 graph built and run on the inputs fixture as the agent's run builds it: the file
// inputs' watch master on its own stop register, the node view and the flow services.
//
//   auto flow = testing::RoadFlow::Create(r, *cfg, registry, catalogue);
//   ASSERT_TRUE(flow) << flow.error().message();
//   ASSERT_TRUE((*flow)->graph().Start(Background()));
//   ...
//   ASSERT_TRUE((*flow)->Stop());
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/ingest/runtime.h"
#include "fq/runtime/stop_register.h"
#include "graph/inputs_fakes.h"

namespace fq::graph::testing {

class RoadFlow {
 public:
  // `tune` changes the flow services before the graph is built.
  static Result<std::unique_ptr<RoadFlow>> Create(
      InputsRun& r, const config::v3::Config& cfg, NodeRegistry& registry,
      std::shared_ptr<nodespec::Manager> catalogue, std::string tag = "tag",
      const std::function<void(FlowServices&)>& tune = nullptr) {
    using namespace std::chrono_literals;
    auto flow = std::unique_ptr<RoadFlow>(new RoadFlow);
    flow->hooks_.vars = &flow->vars_;  // persisting off, FQ_FRESH_FILE_AGE_LIMIT empty
    auto services = r.run.Services();
    services.event_manager = r.events;
    item::GraphServices graph_services{services, r.factory};
    auto view =
        inputs::InputsView::From(graph_services, nullptr, ingest::RuntimeFrom(services, flow->hooks_));
    flow->root_ = runtime::NewStopRegister("RunConfigV3-Stopper", 10s, *r.run.log.logger);
    flow->wm_ = inputs::NewWatchMaster(view, *flow->root_, nullptr);

    FlowServices rt;
    rt.node =
        node::NodeView{r.run.health, std::move(tag), r.factory, r.run.log.logger, &r.run.clock};
    rt.services = graph_services;
    rt.diagnostics = std::make_shared<diagnostic::NoOpManager>();
    rt.node_specs = std::move(catalogue);
    if (tune) tune(rt);
    executionflow::FlowInputs in;
    in.watch_master = flow->wm_;
    in.config = &cfg;
    in.registry = &registry;
    in.backend_enabled = false;
    in.graph_options.vars = &flow->vars_;
    auto g = executionflow::CreateExecutionFlow(Background(), rt, in);
    if (!g) return std::unexpected(g.error());
    flow->graph_ = std::move(*g);
    return flow;
  }

  Graph& graph() { return *graph_; }

  // Stops the inputs first, then the graph.
  Result<void> Stop() {
    if (auto stopped = root_->Stop(Background()); !stopped) return stopped;
    return graph_->Stop(Background());
  }

 private:
  RoadFlow() = default;

  runtime::Vars vars_;
  ingest::RunHooks hooks_;
  std::unique_ptr<runtime::StopRegister> root_;
  std::shared_ptr<inputs::DefaultWatchMaster> wm_;
  std::unique_ptr<Graph> graph_;
};

}  // namespace fq::graph::testing
