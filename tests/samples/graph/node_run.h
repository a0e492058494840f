// What a node of a registered type runs on in a test: a run of fakes, the real catalogue and
// node registry, and the run's services as the execution flow hands them to node types.
#pragma once

#include <memory>
#include <string>

#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/register.h"
#include "model/fake_run.h"
#include "support/recording_pusher.h"

namespace fq::graph::testing {

struct NodeRun {
  NodeRun() {
    std::shared_ptr<nodespec::Manager> specs = nodespec::NewManager();
    registry = std::make_unique<NodeRegistry>(specs);
    registered = Register(*registry);
    auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
    rt.node = node::NodeView{run.health, "tag", factory, run.log.logger, &run.clock};
    rt.services = item::GraphServices{run.Services(), factory};
    rt.diagnostics = std::make_shared<diagnostic::NoOpManager>();
    rt.node_specs = specs;
    rt.fq_pusher = std::make_shared<test::RecordingPusher>("metric", "counting");
    // A memory input needs its producer under the node's name.
    rt.memory_inputs = std::make_shared<const adaptor::MemoryInputsView>(
        adaptor::MemoryInputsView{{{"n", std::make_shared<Channel<std::string>>(0),
                                    std::make_shared<Channel<std::string>>(0)}}});
  }

  model::testing::FakeRun run;
  std::unique_ptr<NodeRegistry> registry;
  Result<void> registered;
  FlowServices rt;
  runtime::Vars vars;
  config::v3::Config doc;
};

}  // namespace fq::graph::testing
