// The running graph: nodes as vertices (one for what enters a node, one for each output path that
// leaves it), links and passes through a node as arcs, refused when they would close a loop.
// Start walks downstream nodes first (outputs before inputs); Stop walks inputs first, so items in
// flight still reach the nodes behind them.
//
//   auto graph = graph::NewGraph("fq-agent", nodes, links, logger);
//   if (!graph) return graph.error();
//   (*graph)->Start(ctx);  ...  (*graph)->Stop(ctx);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/graph/types.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::graph {

using NodeMap = std::map<std::string, std::shared_ptr<Node>>;

struct GraphOptions {
  // Where FQ_V3_GRAPH_DOT_FILE_PATH is read; the process table when absent.
  const runtime::Vars* vars = nullptr;
};

class Graph final : public fq::Component, public runtime::Stopper {
 public:
  ~Graph() override;
  std::string Name() const override;
  // Starts every node, downstream first; every node is attempted and all failures returned.
  Result<void> Start(const Context& ctx) override;
  // Stops every node, inputs first, each node's links right after it; idempotent.
  Result<void> Stop(const Context& ctx) override;
  fq::Health Health() override;

  // Every node of the graph by name.
  const NodeMap& Nodes() const;
  // The arcs as "from -> [to...]" by vertex name.
  std::map<std::string, std::vector<std::string>> Adjacency() const;
  // The strict digraph in DOT.
  std::string Dot() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Graph>> NewGraph(std::string, NodeMap,
                                                 const std::vector<std::shared_ptr<Link>>&,
                                                 std::shared_ptr<runtime::Logger>, GraphOptions);
  explicit Graph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fails naming the vertex or link at fault: a link into a node that takes no data, out of one that
// emits none, a duplicate link or a loop.
Result<std::unique_ptr<Graph>> NewGraph(std::string name, NodeMap nodes,
                                        const std::vector<std::shared_ptr<Link>>& links,
                                        std::shared_ptr<runtime::Logger> logger,
                                        GraphOptions options = {});

}  // namespace fq::graph
