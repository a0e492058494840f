/*
 * Assembles nodes and links into a directed graph and starts and stops them in its order. A vertex
 * is one direction and path of a node, not the node itself; arcs follow the links between nodes
 * and join each node's entry to its exits. NewGraph adds vertices before arcs, refuses duplicates
 * and cycles, and then gives each sending node one handler for its outgoing links. Start walks the
 * vertices downstream first and Stop walks them upstream first, so both rely on the graph having
 * no cycle. Two atomic flags make repeated calls to either return at once.
 */
#include "fq/graph/graph.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/graph/link/link.h"

namespace fq::graph {
namespace {

constexpr std::string_view kIn = "in";
constexpr std::string_view kOut = "out";

// Identifies one vertex: the node's entry or one of its exits. Entries are made with an empty
// path; exits carry the path their links leave on.
struct NodePathPair {
  std::string node_name;  // the key of the node table: never parsed back out of a vertex name
  Node* node = nullptr;
  std::string path;
  std::string direction;
};

// The identity of a vertex, used to find it again when arcs are added. A node x leaving on
// "failure" gives "x##out##failure", and its entry gives "x##in##default". An empty path and a
// path called "default" share one name and so one vertex.
std::string VertexName(const NodePathPair& p) {
  return Sprintf("%s##%s##%s", p.node_name, p.direction, p.path.empty() ? "default" : p.path);
}

struct VertexProps {
  std::string name;
  NodePathPair pair;
  std::string color;
};

using Digraph = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, VertexProps>;
using Vertex = Digraph::vertex_descriptor;

// Another category gives an empty color, and Dot then leaves the attribute out.
std::string ColorOf(const nodespec::NodeSpec& spec) {
  if (spec.NodeCategory == nodespec::kCategoryInput) return "#FFFF00FF";
  if (spec.NodeCategory == nodespec::kCategoryProcessor) return "#FF8800FF";
  if (spec.NodeCategory == nodespec::kCategoryOutput) return "#FF0000FF";
  return "";
}

// Escapes quotes and backslashes, so a name holding them cannot end the DOT string early.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

struct Graph::Impl {
  std::string name;
  NodeMap nodes;
  std::map<std::string, std::shared_ptr<OutgoingDataHandler>> handlers;
  Digraph representation;
  // With vecS storage a descriptor is the vertex's index, and no vertex is ever removed, so the
  // stored values stay valid. Reaches uses them as indexes for the same reason.
  std::map<std::string, Vertex> by_name;
  std::shared_ptr<runtime::Logger> logger;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  // A depth-first search with its own stack, so a long chain cannot exhaust the call stack. A
  // vertex may be pushed more than once; seen makes the later visits cheap. It is true when both
  // ends are the same.
  bool Reaches(Vertex from, Vertex to) const {
    std::vector<bool> seen(boost::num_vertices(representation), false);
    std::vector<Vertex> stack{from};
    while (!stack.empty()) {
      Vertex v = stack.back();
      stack.pop_back();
      if (v == to) return true;
      if (seen[v]) continue;
      seen[v] = true;
      for (auto [e, end] = boost::out_edges(v, representation); e != end; ++e) {
        stack.push_back(boost::target(*e, representation));
      }
    }
    return false;
  }

  // Adds the arc, refusing a missing end, a duplicate and a loop.
  Result<void> AddArc(const std::string& from, const std::string& to) {
    auto u = by_name.find(from);
    if (u == by_name.end()) return Errorf("source vertex %v: vertex not found", from);
    auto v = by_name.find(to);
    if (v == by_name.end()) return Errorf("target vertex %v: vertex not found", to);
    // The vecS edge list would accept a parallel edge, so a duplicate has to be looked for first.
    if (boost::edge(u->second, v->second, representation).second) {
      return Errorf("edge already exists");
    }
    // An arc u to v closes a loop exactly when v already leads to u. With A to B to C in place,
    // adding C to A finds that A reaches C and is refused.
    if (u->second == v->second || Reaches(v->second, u->second)) {
      return Errorf("edge would create a cycle");
    }
    boost::add_edge(u->second, v->second, representation);
    return {};
  }

  Result<std::vector<Vertex>> ReverseTopological() const {
    std::vector<Vertex> order;
    try {
      // Boost writes a vertex after those it leads to, hence the reversed order, and throws if it
      // meets a cycle.
      boost::topological_sort(representation, std::back_inserter(order));
    } catch (const std::exception& e) {
      return Errorf("failed to get topological sort, err: %v", e.what());
    }
    return order;  // downstream vertices first
  }
};

Graph::Graph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because Impl is complete only in this file, and unique_ptr needs the full type to
// delete it.
Graph::~Graph() = default;

std::string Graph::Name() const { return impl_->name; }
fq::Health Graph::Health() {
  return fq::LifecycleHealth("graph", impl_->started.load() && !impl_->stopped.load());
}
Result<void> Graph::Start(const Context& ctx) {
  // The flag is set before any work, so a second or concurrent call returns success without
  // waiting for the first to finish.
  if (impl_->started.exchange(true)) return {};
  auto order = impl_->ReverseTopological();
  if (!order) return std::unexpected(order.error());
  multierr::Error errs;
  std::set<std::string> met;
  for (Vertex v : *order) {
    const auto& pair = impl_->representation[v].pair;
    auto node = impl_->nodes.find(pair.node_name);
    if (node == impl_->nodes.end()) {
      errs.Append(
          Errorf("failed to find node: %s in graph, err: %v", impl_->representation[v].name, ""));
      continue;
    }
    // A node usually has several vertices, its entry and its exits; it is started at the first one
    // met and skipped afterwards.
    if (!met.insert(pair.node_name).second) continue;
    // The outgoing links start before their node, so they are ready when the node begins to send.
    // For a chain A to B to C the order is C, links of B, B, links of A, A.
    if (auto h = impl_->handlers.find(pair.node_name); h != impl_->handlers.end()) {
      if (auto started = h->second->Start(ctx); !started) {
        errs.Append(
            Errorf("failed to start links of node: %s, err: %v", pair.node_name, started.error()));
      }
    }
    if (auto started = node->second->Start(ctx); !started) {
      errs.Append(Errorf("failed to start node: %s, err: %v", pair.node_name, started.error()));
    }
  }
  // An error does not end the loop and nothing is rolled back: nodes that did start keep running
  // until Stop is called.
  if (errs.Len() > 0) return errs.AsResult();
  if (impl_->logger) impl_->logger->Debug("Started graph: %s", impl_->name);
  return {};
}

Result<void> Graph::Stop(const Context& ctx) {
  // Stop has its own flag and does not look at started, so it also reaches the nodes and links of
  // a Start that failed partway.
  if (impl_->stopped.exchange(true)) return {};
  auto order = impl_->ReverseTopological();
  if (!order) return std::unexpected(order.error());
  multierr::Error errs;
  std::set<std::string> met;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const auto& pair = impl_->representation[*it].pair;
    auto node = impl_->nodes.find(pair.node_name);
    if (node == impl_->nodes.end()) {
      errs.Append(
          Errorf("failed to find node: %s in graph, err: %v", impl_->representation[*it].name, ""));
      continue;
    }
    if (!met.insert(pair.node_name).second) continue;
    // The node stops before its outgoing links, the reverse of Start, so what it sends while
    // stopping still finds them running. In the chain A to B to C, A stops first.
    if (auto stopped = node->second->Stop(ctx); !stopped) {
      errs.Append(Errorf("failed to stop node: %s, err: %v", pair.node_name, stopped.error()));
    }
    if (auto h = impl_->handlers.find(pair.node_name); h != impl_->handlers.end()) {
      if (auto stopped = h->second->Stop(ctx); !stopped) {
        errs.Append(
            Errorf("failed to stop links of node: %s, err: %v", pair.node_name, stopped.error()));
      }
    }
  }
  if (errs.Len() > 0) return errs.AsResult();
  if (impl_->logger) impl_->logger->Debug("Stopped graph: %s", impl_->name);
  return {};
}

const NodeMap& Graph::Nodes() const { return impl_->nodes; }

std::map<std::string, std::vector<std::string>> Graph::Adjacency() const {
  std::map<std::string, std::vector<std::string>> out;
  const auto& g = impl_->representation;
  for (auto [v, end] = boost::vertices(g); v != end; ++v) {
    // Creates the entry even for a vertex without outgoing arcs, so the map lists each vertex as a
    // key.
    auto& targets = out[g[*v].name];
    for (auto [e, eend] = boost::out_edges(*v, g); e != eend; ++e) {
      targets.push_back(g[boost::target(*e, g)].name);
    }
  }
  return out;
}

std::string Graph::Dot() const {
  const auto& g = impl_->representation;
  std::string out = "strict digraph {\n";
  for (auto [v, end] = boost::vertices(g); v != end; ++v) {
    const auto& p = g[*v];
    out += "  " + Quote(p.name) + " [ ";
    if (!p.color.empty()) out += "color=" + Quote(p.color) + ", ";
    out += "label=" + Quote(p.name) + ", shape=\"rectangle\", weight=0 ];\n";
    for (auto [e, eend] = boost::out_edges(*v, g); e != eend; ++e) {
      out +=
          "  " + Quote(p.name) + " -> " + Quote(g[boost::target(*e, g)].name) + " [ weight=0 ];\n";
    }
  }
  out += "}\n";
  return out;
}

Result<std::unique_ptr<Graph>> NewGraph(std::string name, NodeMap nodes,
                                        const std::vector<std::shared_ptr<Link>>& links,
                                        std::shared_ptr<runtime::Logger> logger,
                                        GraphOptions options) {
  auto impl = std::make_unique<Graph::Impl>();
  impl->name = std::move(name);
  impl->nodes = std::move(nodes);
  impl->logger = logger;

  // The node-table key of each node, so pairs never depend on parsing names.
  std::map<const Node*, std::string> key_of;
  for (const auto& [key, node] : impl->nodes) key_of[node.get()] = key;
  // Names a node by its key in the table. A link end missing from the table falls back to its own
  // name, and if it is a sender the handler step below reports it.
  auto key = [&](const Node* n) {
    auto it = key_of.find(n);
    return it == key_of.end() ? n->Name() : it->second;
  };

  std::vector<NodePathPair> pairs;
  std::set<std::string> collected;
  // node -> direction -> paths with a vertex
  std::map<std::string, std::map<std::string, std::vector<std::string>>> paths_of;
  // Records a vertex unless the node's spec has no data types for that direction or the same
  // vertex was offered before. Several links leaving a node on one path therefore share a vertex.
  auto offer = [&](Node* node, std::string path, std::string_view direction) {
    nodespec::NodeSpec spec = node->Spec();
    if (direction == kIn && spec.IncomingDataTypes.empty()) return;
    if (direction == kOut && spec.OutgoingDataTypes.empty()) return;
    NodePathPair pair{key(node), node, std::move(path), std::string(direction)};
    if (!collected.insert(VertexName(pair)).second) return;
    paths_of[pair.node_name][pair.direction].push_back(pair.path);
    pairs.push_back(std::move(pair));
  };
  for (const auto& l : links) {
    offer(l->To(), "", kIn);
    offer(l->From(), l->FromPath(), kOut);
  }
  for (const auto& [k, node] : impl->nodes) {
    offer(node.get(), "", kIn);
    // Nodes without links get their vertices here, since Start and Stop find nodes through
    // vertices. A "route" node is left out of the default exit, so its exits are the paths its
    // links use.
    if (node->Spec().NodeType != "route") offer(node.get(), "", kOut);
  }

  for (auto& pair : pairs) {
    std::string vname = VertexName(pair);
    if (impl->by_name.contains(vname)) {
      return Errorf("failed to add node-path pair: %s, err: %v", vname, "vertex already exists");
    }
    std::string color = ColorOf(pair.node->Spec());
    Vertex v = boost::add_vertex(VertexProps{vname, pair, std::move(color)}, impl->representation);
    impl->by_name.emplace(std::move(vname), v);
  }

  std::map<std::string, std::vector<std::shared_ptr<Link>>> groups;
  for (const auto& l : links) {
    std::string from = key(l->From());
    std::string to = key(l->To());
    NodePathPair out{from, l->From(), l->FromPath(), std::string(kOut)};
    NodePathPair in{to, l->To(), "", std::string(kIn)};
    // Fails if either vertex was never offered, for example when the sender's spec has no outgoing
    // types, and also for a second link with the same sender, receiver and path.
    if (auto added = impl->AddArc(VertexName(out), VertexName(in)); !added) {
      return Errorf("failed to add link from: %s, to: %s, from path: %s, err: %v", from, to,
                    l->FromPath(), added.error());
    }
    groups[from].push_back(l);
  }

  // Joins each node's entry to each of its exits. Without these arcs the links A to B and B to A
  // would touch four separate vertices and form no loop; with them the cycle is found and refused.
  // They also make the sort order whole chains of nodes and not just the two ends of a link.
  for (const auto& [node_name, dirs] : paths_of) {
    auto ins = dirs.find(std::string(kIn));
    auto outs = dirs.find(std::string(kOut));
    if (ins == dirs.end() || outs == dirs.end()) continue;
    Node* node = impl->nodes.contains(node_name) ? impl->nodes[node_name].get() : nullptr;
    for (const auto& ip : ins->second) {
      for (const auto& op : outs->second) {
        NodePathPair in{node_name, node, ip, std::string(kIn)};
        NodePathPair out{node_name, node, op, std::string(kOut)};
        if (auto added = impl->AddArc(VertexName(in), VertexName(out)); !added) {
          return Errorf("failed to add link from: %s, from path: %s, to: %s, to path: %s, err: %v",
                        node_name, ip, node_name, op, added.error());
        }
      }
    }
  }

  // One handler per sending node, holding its links from all paths. The graph keeps the handler
  // too, so that Start and Stop can drive the links; a node without outgoing links gets none.
  for (auto& [node_name, group] : groups) {
    auto node = impl->nodes.find(node_name);
    if (node == impl->nodes.end()) return Errorf("failed to find node: %s", node_name);
    auto handler =
        link::NewOutgoingDataHandler(node->second.get(), logger, {link::WithLinks(group)});
    if (!handler) {
      return Errorf("failed to create an outgoing data handler for node: %s, err: %v", node_name,
                    handler.error());
    }
    impl->handlers[node_name] = *handler;
    node->second->SetOutgoingDataHandler(*handler);
  }

  auto graph = std::unique_ptr<Graph>(new Graph(std::move(impl)));
  // Tested first because building the adjacency map walks the whole graph.
  if (logger && logger->TraceOn()) {
    logger->Trace("Generated graph: %s successfully, adjacency map: %v", graph->Name(),
                  graph->Adjacency());
  }

  const runtime::Vars& vars = options.vars ? *options.vars : runtime::env::ProcessVars();
  std::string dot_path = vars.Get("FQ_V3_GRAPH_DOT_FILE_PATH");
  // The drawing is made only when the variable is set, but then a failure to write it fails
  // NewGraph, although the graph itself is complete.
  if (!dot_path.empty()) {
    std::string clean = std::filesystem::path(dot_path).lexically_normal().string();
    // Readable by all, writable by the agent only: the drawing names every node of the run.
    std::FILE* f = std::fopen(clean.c_str(), "w+");
    if (f == nullptr) {
      return Errorf("failed to create graph representation file: %s, err: %v", clean,
                    std::strerror(errno));
    }
    ::fchmod(fileno(f), 0644);
    std::string dot = graph->Dot();
    bool ok = std::fwrite(dot.data(), 1, dot.size(), f) == dot.size();
    // The close comes first in the expression so that it runs even after a short write. Its result
    // counts because buffered data may reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      return Errorf("failed to draw graph representation into file: %s, err: %v", clean,
                    std::strerror(errno));
    }
    if (logger)
      logger->Debug("Created dot file corresponding to initialized graph under %s", clean);
  }
  return graph;
}

}  // namespace fq::graph
