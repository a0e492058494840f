/*
 * Builds nodes and links from a configuration in two passes and hands them to NewGraph. The first
 * pass turns each configured node into a DataFlow: the nodes it stands for, the links among them,
 * and payloads naming which node receives (a head) and which sends (a tail) on its behalf. The
 * second pass resolves each configured link through those payloads, pairing tails and heads whose
 * data types meet when the sender offers the link's path. Both passes share maps keyed by node
 * name, so the nodes must all be built before a link is resolved.
 */
#include "fq/graph/executionflow/flow.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/graph/adaptor/processor_node.h"
#include "fq/graph/link/link.h"
#include "fq/graph/node/node.h"
#include "fq/graph/processors/output/output_processors.h"

namespace fq::graph::executionflow {
namespace {

using nodespec::DataType;
using nodespec::NodeSpec;

// Inputs that still get a node when the agent runs as an aggregator.
const std::set<std::string, std::less<>>& AggregatorModeInputs() {
  static const std::set<std::string, std::less<>> set{
      "k8s_traffic_input", "fq_component_health_input", "fq_agent_stats_input",
      "fq_pipeline_io_stats_input"};
  return set;
}

// One end that configured links can attach to. The pointer does not own the node; the node map of
// the same flow does. Empty data_types meet nothing, so such an end gets no configured link. Empty
// applicable_paths stand for the paths of the node type's spec, and LinkPairs reads them for tails
// alone.
struct NodeAndDataTypes {
  Node* node = nullptr;
  std::vector<DataType> data_types;
  std::vector<std::string> applicable_paths;
};

// Heads take the links that arrive at the configured node, tails give the links that leave it.
// LinkPairs tries each tail against each head, so one configured link can become several real
// ones.
struct InjectionPayload {
  std::vector<NodeAndDataTypes> heads;
  std::vector<NodeAndDataTypes> tails;
};

// An empty flow is a valid result: the node is left out of this run, and Run drops its links with
// a debug line instead of failing.
struct DataFlow {
  NodeMap nodes;
  std::vector<std::shared_ptr<Link>> links;
  std::vector<InjectionPayload> injections;  // of the configured node
};

class Builder {
 public:
  Builder(const Context& ctx, const FlowServices& rt, const FlowInputs& in)
      : ctx_(ctx), rt_(rt), in_(in) {}

  // Returns the spec by value. A run without a spec manager and a type the manager does not know
  // give the same error.
  Result<NodeSpec> SpecOf(std::string_view type) const {
    if (!rt_.node_specs) return Errorf("failed to find nodespec for node type: %s", type);
    auto spec = rt_.node_specs->MustGetNodeSpecOfType(type);
    if (!spec) return Errorf("failed to find nodespec for node type: %s", type);
    return *spec;
  }

  // For links inside one configured node, such as buffer to pusher. They name no output path and
  // ask for no copying; the copy setting applies to the links Run makes from configured ones.
  Result<std::shared_ptr<Link>> MakeLink(Node& from, Node& to) const {
    auto l = link::NewLink(&from, &to, in_.async_links, false, rt_.Logger());
    if (!l) {
      return Errorf("failed to create link from: %s, to: %s, err: %v", from.Name(), to.Name(),
                    l.error());
    }
    return *l;
  }

  // The processor of a node type the engine inserts itself, made from a node that carries
  // the name of the node it serves.
  Result<std::shared_ptr<processors::Processor>> EngineProcessor(std::string_view type,
                                                                 const std::string& owner) const {
    auto reg = in_.registry->Find(type);
    if (!reg) return std::unexpected(reg.error());
    config::v3::Node engine_node;
    engine_node.Name = owner;
    engine_node.Type = std::string(type);
    auto made = (*reg)->Make(rt_, engine_node);
    if (!made) return std::unexpected(made.error());
    // Make returns a variant, so an entry that builds something other than a processor, or a null
    // one, ends as an error here and callers get a usable pointer on success.
    auto* processor = std::get_if<std::shared_ptr<processors::Processor>>(&*made);
    if (processor == nullptr || !*processor) return Errorf("no constructor");
    return *processor;
  }

  // The statistics node behind `sender` (none: an unfed one).
  Result<std::pair<std::shared_ptr<Node>, std::shared_ptr<Link>>> IncomingStats(
      const std::string& name, Node* sender, const NodeSpec& spec) const {
    auto processor = EngineProcessor(kIncomingStatsType, name);
    if (!processor) {
      return Errorf("failed to craft incoming stats processor for: %s, err: %v", name,
                    processor.error());
    }
    auto n = node::NewNode(rt_.node, Sprintf("%s-incoming-stats", name), *processor,
                           rt_.diagnostics, spec);
    // Stays null without a sender. Input can call this way in aggregator mode and tests the link
    // before storing it; Processor passes its own node, so it gets a link whenever the call
    // succeeds.
    std::shared_ptr<Link> l;
    if (sender) {
      auto made = MakeLink(*sender, *n);
      if (!made) return std::unexpected(made.error());
      l = *made;
    }
    return std::make_pair(std::move(n), std::move(l));
  }

  // Gives an input up to two nodes: the input itself and the statistics node its items pass
  // through. The result is the input linked to its statistics, the statistics alone when
  // aggregator mode skips the input, or the input alone when the types do not fit. With neither,
  // the flow is empty.
  Result<DataFlow> Input(const config::v3::Node& cfg, const NodeType& reg) const {
    DataFlow flow;
    auto spec = SpecOf(cfg.Type);
    if (!spec) return std::unexpected(spec.error());
    std::shared_ptr<Node> input;
    if (rt_.agent_mode != "aggregator" || AggregatorModeInputs().contains(cfg.Type)) {
      auto made = reg.Make(rt_, cfg);
      // A failed Make and a success holding another alternative both leave source null; the
      // message below uses Make's error for the first and a fixed text for the second.
      const auto* source = made ? std::get_if<model::SourceDef>(&*made) : nullptr;
      if (source == nullptr) {
        return Errorf("failed to craft source definition for node: %s, err: %v", cfg.Name,
                      made ? Error("no source definition") : made.error());
      }
      input =
          node::NewInputNode(rt_.node, cfg.Name, in_.watch_master, rt_.diagnostics, *spec, *source);
      flow.nodes[cfg.Name] = input;
    }
    auto stats_spec = SpecOf(kIncomingStatsType);
    if (!stats_spec) return std::unexpected(stats_spec.error());
    // The statistics node fits if the input emits each type that node takes. If it takes log and
    // metric, an input emitting just log does not fit and is linked without statistics. An empty
    // incoming list fits any input, as all_of is true on an empty range.
    bool fits = std::all_of(stats_spec->IncomingDataTypes.begin(),
                            stats_spec->IncomingDataTypes.end(), [&](const DataType& t) {
                              return std::find(spec->OutgoingDataTypes.begin(),
                                               spec->OutgoingDataTypes.end(),
                                               t) != spec->OutgoingDataTypes.end();
                            });
    InjectionPayload payload;
    if (fits) {
      auto stats = IncomingStats(cfg.Name, input.get(), *stats_spec);
      if (!stats) {
        return Errorf("failed to create incoming stats node and link for: %s, err: %v", cfg.Name,
                      stats.error());
      }
      auto& [stats_node, stats_link] = *stats;
      flow.nodes[stats_node->Name()] = stats_node;
      if (stats_link) flow.links.push_back(stats_link);
      // The head has no data types, so no configured link can arrive at an input. The tail is the
      // statistics node but carries the input's outgoing types, so a link configured from the
      // input leaves from the statistics node yet is matched by what the input emits.
      payload.heads.push_back({input ? input.get() : stats_node.get(), {}, {}});
      payload.tails.push_back({stats_node.get(), spec->OutgoingDataTypes, {}});
    } else if (input) {
      payload.heads.push_back({input.get(), {}, {}});
      payload.tails.push_back({input.get(), spec->OutgoingDataTypes, {}});
    } else {
      // Nothing was built, so Run finds neither a node nor a payload under this name and drops the
      // links that mention it.
      return flow;
    }
    flow.injections.push_back(std::move(payload));
    return flow;
  }

  // A processor that counts incoming items gets a statistics node behind it, and one with named
  // paths gets a tail limited to them. A plain one adds no payload, so its links are matched by
  // the types and paths of its spec.
  Result<DataFlow> Processor(const config::v3::Node& cfg, const NodeType& reg) const {
    DataFlow flow;
    auto spec = SpecOf(cfg.Type);
    if (!spec) return std::unexpected(spec.error());
    // The adaptor refuses the types the engine inserts itself and gives the aggregating kinds
    // buffer nodes, whose flusher carries their results on.
    auto made = adaptor::CreateProcessorNode(rt_, *in_.registry, cfg);
    if (!made) {
      return Errorf("failed to create processor node: %s, err: %v", cfg.Name, made.error());
    }
    std::shared_ptr<Node> n = std::move(*made);
    flow.nodes[cfg.Name] = n;
    if (reg.counts_incoming) {
      auto stats_spec = SpecOf(kIncomingStatsType);
      if (!stats_spec) return std::unexpected(stats_spec.error());
      auto stats = IncomingStats(cfg.Name, n.get(), *stats_spec);
      if (!stats) {
        return Errorf("failed to create incoming stats node and link for: %s, err: %v", n->Name(),
                      stats.error());
      }
      auto& [stats_node, stats_link] = *stats;
      flow.nodes[stats_node->Name()] = stats_node;
      flow.links.push_back(stats_link);
      InjectionPayload payload;
      payload.heads.push_back({n.get(), spec->IncomingDataTypes, {}});
      // There are two ways out. The statistics tail gives no paths, so that type's spec decides
      // them; the processor's own tail answers to "failure" alone. A link with the path "failure"
      // can therefore start at the processor and bypass the statistics node, while a link without
      // a path cannot start at the processor itself.
      payload.tails.push_back({stats_node.get(), stats_spec->IncomingDataTypes, {}});
      payload.tails.push_back({n.get(), spec->OutgoingDataTypes, {"failure"}});
      flow.injections.push_back(std::move(payload));
    } else if (reg.named_paths) {
      InjectionPayload payload;
      payload.heads.push_back({n.get(), spec->IncomingDataTypes, {}});
      // The paths come from this node's configuration, so two nodes of one type can answer to
      // different ones. If the list is empty, ApplicablePaths falls back to the spec's paths.
      payload.tails.push_back({n.get(), spec->OutgoingDataTypes, reg.named_paths(cfg)});
      flow.injections.push_back(std::move(payload));
    }
    return flow;
  }

  // Puts the pusher in one output node and routes items to it by the pusher's features: through
  // the item buffer, through the archive buffer, or straight to the node. Each route adds its own
  // payload, so one log link to an output with both buffers can become two links, one to each
  // buffer's head, if the spec's incoming types include log.
  Result<DataFlow> Output(const config::v3::Node& cfg, std::shared_ptr<StoppableItemPusher> pusher,
                          bool has_archive_def) const {
    DataFlow flow;
    // Read before the pusher is moved into the node below; the local value then decides the
    // routes.
    model::Features features = pusher->Features();
    bool archive = features.Contains("archive");
    if (archive && rt_.agent_mode == "aggregator") return flow;
    auto spec = SpecOf(cfg.Type);
    if (!spec) return std::unexpected(spec.error());
    auto out = PushNode(cfg, std::move(pusher), *spec);
    flow.nodes[cfg.Name] = out;
    std::vector<DataType> other;
    for (const auto& kind : features.ToList()) {
      if (kind == "archive" || kind == "metric" || kind == "log" ||
          kind == "cluster_pattern_and_sample" || kind == "topk") {
        continue;
      }
      // Kinds that no buffer takes go straight to the pusher node. With the features log, metric
      // and a further kind named spans, the list holds spans alone.
      other.push_back({kind});
    }
    if (!other.empty()) {
      InjectionPayload p;
      p.heads.push_back({out.get(), other, {}});
      p.tails.push_back({out.get(), {}, {}});
      flow.injections.push_back(std::move(p));
    }
    // One of these features is enough, and a single item buffer serves them all: its head takes
    // the spec's whole incoming list, not just the features found.
    if (features.Contains("log") || features.Contains("metric") ||
        features.Contains("cluster_pattern_and_sample") || features.Contains("topk")) {
      if (auto made = Buffered(flow, cfg, *out, kItemBufferType, spec->IncomingDataTypes); !made) {
        return std::unexpected(made.error());
      }
    }
    // Needs both the pusher's feature and an archive definition from the node's Make. This head
    // takes log alone, whatever the spec lists.
    if (has_archive_def && archive) {
      if (auto made = Buffered(flow, cfg, *out, kArchiveBufferType, {{"log"}}); !made) {
        return std::unexpected(made.error());
      }
    }
    return flow;
  }

  // A backend output: the shared backend pusher behind the buffer of the output's own kind, its
  // head taking the output's incoming types; the health output has none and is linked directly.
  Result<DataFlow> BackendOutput(const config::v3::Node& cfg) const {
    DataFlow flow;
    // Tested before the pusher, so in aggregator mode an archive output is left out quietly even
    // when the run has no backend pusher.
    if (cfg.Type == "fq_archive_output" && rt_.agent_mode == "aggregator") return flow;
    if (!rt_.fq_pusher) return Error("the run has no backend pusher");
    auto spec = SpecOf(cfg.Type);
    if (!spec) return std::unexpected(spec.error());
    auto out = PushNode(cfg, rt_.fq_pusher, *spec);
    flow.nodes[cfg.Name] = out;
    // Left empty, it means no buffer and no payload: links then go to the output node itself,
    // matched by its spec's internal incoming types.
    std::string_view buffer;
    if (cfg.Type == "fq_archive_output") {
      buffer = kArchiveBufferType;
    } else if (cfg.Type == "fq_metrics_output" || cfg.Type == "fq_patterns_output") {
      buffer = kItemBufferType;
    }
    if (!buffer.empty()) {
      if (auto made = Buffered(flow, cfg, *out, buffer, spec->IncomingDataTypes); !made) {
        return std::unexpected(made.error());
      }
    }
    return flow;
  }

  std::shared_ptr<Node> PushNode(const config::v3::Node& cfg,
                                 std::shared_ptr<StoppableItemPusher> pusher,
                                 const NodeSpec& spec) const {
    return node::NewOutputNode(rt_.node, cfg.Name,
                               processors::NewPushProcessor({rt_.Logger()}, cfg.Name, pusher),
                               rt_.diagnostics, spec);
  }

  // The buffer node of `type` in front of `out`, linked to it, whose head takes `types`.
  Result<void> Buffered(DataFlow& flow, const config::v3::Node& cfg, Node& out,
                        std::string_view type, std::vector<DataType> types) const {
    auto reg = in_.registry->Find(type);
    // The kind is checked before Make, so an entry of another kind is not asked to build anything
    // from the output's configuration.
    if (!reg || (*reg)->kind != Kind::kBuffer) return Errorf("no %s buffer is registered", type);
    // The buffer is made from the output's own node: the archive buffer reads its archive
    // settings there.
    auto made = (*reg)->Make(rt_, cfg);
    if (!made && type == kArchiveBufferType) {
      return Errorf("failed to create archive buffer processor for: %s, err: %v", cfg.Name,
                    made.error());
    }
    if (!made) return std::unexpected(made.error());
    auto* made_processor = std::get_if<std::shared_ptr<processors::Processor>>(&*made);
    if (made_processor == nullptr) return Errorf("no %s buffer is registered", type);
    // Casting a null pointer gives null, so the one test below covers both a missing processor and
    // one that is not a buffer.
    auto processor = std::dynamic_pointer_cast<processors::BufferProcessor>(*made_processor);
    if (!processor) return Errorf("no %s buffer is registered", type);
    auto bspec = SpecOf(type);
    if (!bspec) return std::unexpected(bspec.error());
    // One output can have both buffers, and the suffix keeps their names apart: "x-item-buffer"
    // and "x-archive-buffer" for an output x. The name also becomes the key in the node map, so a
    // shared one would lose a buffer.
    std::string suffix = type == kItemBufferType ? "-item-buffer" : "-archive-buffer";
    auto b = node::NewBufferNode(rt_.node, cfg.Name + suffix, processor, rt_.diagnostics, *bspec);
    // Made before the flow is touched, so a failure here leaves no half-added buffer behind.
    auto l = MakeLink(*b, out);
    if (!l) return std::unexpected(l.error());
    flow.nodes[b->Name()] = b;
    flow.links.push_back(*l);
    InjectionPayload p;
    p.heads.push_back({b.get(), std::move(types), {}});
    // A tail without types: no configured link can lead on from an output.
    p.tails.push_back({&out, {}, {}});
    flow.injections.push_back(std::move(p));
    return {};
  }

  // A notifier gets one output node with no buffer and no payload, so links reach it through its
  // spec's types.
  Result<DataFlow> Notifier(const config::v3::Node& cfg, const NodeType& reg) const {
    DataFlow flow;
    auto made = reg.Make(rt_, cfg);
    if (!made) {
      return Errorf("failed to initialize notifier for: %s, err: %v", cfg.Name, made.error());
    }
    auto* notifier = std::get_if<std::shared_ptr<StoppableItemNotifier>>(&*made);
    if (notifier == nullptr) {
      return Errorf("failed to initialize notifier for: %s, err: %v", cfg.Name, "no notifier");
    }
    auto spec = SpecOf(cfg.Type);
    if (!spec) {
      return Errorf("failed to initialize notifier output node for: %s, err: %v", cfg.Name,
                    spec.error());
    }
    flow.nodes[cfg.Name] = node::NewOutputNode(
        rt_.node, cfg.Name, processors::NewNotifierProcessor({rt_.Logger()}, cfg.Name, *notifier),
        rt_.diagnostics, *spec);
    return flow;
  }

  // The paths a link may leave on: the given ones if there are any, else the predefined names of
  // the type's spec, else a single empty path. The last case lets a link without a path match a
  // node type that defines none, while a link with the path "failure" finds nothing there.
  Result<std::vector<std::string>> ApplicablePaths(std::string_view type,
                                                   const std::vector<std::string>& given) const {
    if (!given.empty()) return given;
    auto spec = SpecOf(type);
    if (!spec) return std::unexpected(spec.error());
    std::vector<std::string> out;
    for (const auto& p : spec->PredefinedPaths) out.push_back(p.Name);
    if (out.empty()) out.emplace_back();
    return out;
  }

  // True when the lists share at least one type. An empty list shares nothing, which is how
  // payloads close an end to links.
  static bool Meet(const std::vector<DataType>& s, const std::vector<DataType>& r) {
    for (const auto& a : s) {
      if (std::find(r.begin(), r.end(), a) != r.end()) return true;
    }
    return false;
  }
  // The spec's internal lists serve an end that has no payload; an end with one is matched by the
  // list stored there.
  static const std::vector<DataType>& Out(const NodeSpec& s) {
    return s.GetInternalOutgoingDataTypes();
  }
  static const std::vector<DataType>& In(const NodeSpec& s) {
    return s.GetInternalIncomingDataTypes();
  }

  // Resolves one configured link into node pairs. A side with payloads is represented by its tails
  // or heads, a side without by its own node, so from or to may be null only when that side has
  // payloads; Run checks this first. A pair needs a shared data type and the path among the
  // sender's paths. One log tail against a log head and a metric head gives one pair, or none if
  // the tail lacks the path. An empty result is not an error.
  Result<std::vector<std::pair<Node*, Node*>>> LinkPairs(
      Node* from, Node* to, const std::vector<InjectionPayload>* from_p,
      const std::vector<InjectionPayload>* to_p, const std::string& path) const {
    std::vector<std::pair<Node*, Node*>> pairs;
    auto paths_of = [&](Node* n,
                        const std::vector<std::string>& given) -> Result<std::vector<std::string>> {
      std::string type = n->Spec().NodeType;
      auto got = ApplicablePaths(type, given);
      if (!got) {
        return Errorf("failed to get applicable paths for node type: %s, err: %v", type,
                      got.error());
      }
      return got;
    };
    auto has = [](const std::vector<std::string>& v, const std::string& p) {
      return std::find(v.begin(), v.end(), p) != v.end();
    };
    // A null list and an empty one count the same, which keeps the loops below from running over
    // nothing.
    bool from_has = from_p && !from_p->empty();
    bool to_has = to_p && !to_p->empty();
    if (!from_has && !to_has) {
      if (Meet(Out(from->Spec()), In(to->Spec()))) {
        auto paths = paths_of(from, {});
        if (!paths) return std::unexpected(paths.error());
        if (has(*paths, path)) pairs.emplace_back(from, to);
      }
    } else if (!from_has) {
      auto paths = paths_of(from, {});
      if (!paths) return std::unexpected(paths.error());
      for (const auto& p : *to_p) {
        for (const auto& head : p.heads) {
          if (Meet(Out(from->Spec()), head.data_types) && has(*paths, path)) {
            pairs.emplace_back(from, head.node);
          }
        }
      }
    } else {
      for (const auto& fp : *from_p) {
        for (const auto& tail : fp.tails) {
          // Types are compared before paths, so a tail whose types do not meet needs no spec
          // lookup and cannot fail the link.
          auto candidates = [&](Node* receiver, const std::vector<DataType>& r) -> Result<void> {
            if (!Meet(tail.data_types, r)) return {};
            auto paths = paths_of(tail.node, tail.applicable_paths);
            if (!paths) return std::unexpected(paths.error());
            if (has(*paths, path)) pairs.emplace_back(tail.node, receiver);
            return {};
          };
          if (to_has) {
            for (const auto& tp : *to_p) {
              for (const auto& head : tp.heads) {
                if (auto r = candidates(head.node, head.data_types); !r) {
                  return std::unexpected(r.error());
                }
              }
            }
          } else if (auto r = candidates(to, In(to->Spec())); !r) {
            return std::unexpected(r.error());
          }
        }
      }
    }
    return pairs;
  }

  // The two passes treat errors differently: building nodes stops at the first one, while link
  // errors are gathered so that one attempt reports them together.
  Result<std::unique_ptr<Graph>> Run() {
    if (in_.config == nullptr || in_.registry == nullptr) {
      return Errorf("an execution flow needs its configuration and node registry");
    }
    std::set<std::string> built, configured;
    NodeMap nodes;
    std::map<std::string, std::vector<InjectionPayload>> injections;
    std::vector<std::shared_ptr<Link>> links;
    for (const auto& cfg : in_.config->Nodes) {
      // The set holds the names of the nodes made so far, including those added alongside a
      // configured node, so a later configured node cannot take such a name either. A node that
      // was skipped leaves no name here.
      if (built.contains(cfg.Name)) return Errorf("duplicate node: %s detected", cfg.Name);
      // Recorded before the type is looked up, so a link to a node of unknown type still counts as
      // naming a configured node and is dropped below rather than reported as an error.
      configured.insert(cfg.Name);
      auto reg = in_.registry->Find(cfg.Type);
      if (!reg) {
        if (rt_.Logger())
          rt_.Logger()->WarnC(ctx_, "Type of node: %s was not determined", cfg.Name);
        continue;
      }
      const NodeType& r = **reg;
      Result<DataFlow> flow = DataFlow{};
      // With the backend disabled this test fails and the same output reaches the destination
      // branch, which takes a pusher from the entry's own Make instead of the shared one.
      if (r.kind == Kind::kBackendOutput && in_.backend_enabled) {
        flow = BackendOutput(cfg);
        if (!flow) {
          return Errorf("failed to create fq output node: %s and its dependencies, err: %v",
                        cfg.Name, flow.error());
        }
      } else if (r.kind == Kind::kInput) {
        flow = Input(cfg, r);
        if (!flow) {
          return Errorf("failed to create input node: %s and its dependencies, err: %v", cfg.Name,
                        flow.error());
        }
      } else if (r.kind == Kind::kNotifier) {
        flow = Notifier(cfg, r);
        if (!flow) return std::unexpected(flow.error());
      } else if (r.kind == Kind::kDestination || r.kind == Kind::kBackendOutput) {
        auto made = r.Make(rt_, cfg);
        if (!made) {
          return Errorf("failed to initialize pusher for: %s, err: %v", cfg.Name, made.error());
        }
        const auto* pusher = std::get_if<PusherAndArchive>(&*made);
        if (pusher == nullptr || !pusher->pusher) {
          return Errorf("failed to initialize pusher for: %s, err: %v", cfg.Name,
                        "no pusher constructor");
        }
        flow = Output(cfg, pusher->pusher, pusher->archive_def);
        if (!flow) {
          return Errorf("failed to create output node: %s and its dependencies, err: %v", cfg.Name,
                        flow.error());
        }
      } else if (r.kind == Kind::kProcessor) {
        flow = Processor(cfg, r);
        if (!flow) {
          return Errorf("failed to create processor node: %s and its dependencies, err: %v",
                        cfg.Name, flow.error());
        }
      } else {
        if (rt_.Logger())
          rt_.Logger()->WarnC(ctx_, "Type of node: %s was not determined", cfg.Name);
        continue;
      }
      for (auto& [key, n] : flow->nodes) {
        built.insert(n->Name());
        nodes[key] = n;
      }
      auto& inj = injections[cfg.Name];
      for (auto& p : flow->injections) inj.push_back(std::move(p));
      // The operator[] above creates an entry even when there is nothing to store. Removing it
      // keeps the rule that an entry means at least one payload, which the null tests on fp and tp
      // rely on.
      if (inj.empty()) injections.erase(cfg.Name);
      for (auto& l : flow->links) links.push_back(std::move(l));
    }

    multierr::Error errs;
    std::vector<std::shared_ptr<Link>> made;
    for (const auto& cl : in_.config->Links) {
      auto fn = nodes.find(cl.From);
      auto tn = nodes.find(cl.To);
      auto fi = injections.find(cl.From);
      auto ti = injections.find(cl.To);
      Node* from = fn == nodes.end() ? nullptr : fn->second.get();
      Node* to = tn == nodes.end() ? nullptr : tn->second.get();
      const auto* fp = fi == injections.end() ? nullptr : &fi->second;
      const auto* tp = ti == injections.end() ? nullptr : &ti->second;
      // A payload alone is enough: an input skipped in aggregator mode has no node under its name,
      // yet its statistics node can still send.
      if (!fp && !from) {
        if (!configured.contains(cl.From)) {
          errs.Append(Errorf("failed to find from node: %s", cl.From));
        } else if (rt_.Logger()) {
          rt_.Logger()->Debug("Link %s is dropped: nothing was built for node %s", cl.Name(),
                              cl.From);
        }
        continue;
      }
      if (!tp && !to) {
        if (!configured.contains(cl.To)) {
          errs.Append(Errorf("failed to find to node: %s", cl.To));
        } else if (rt_.Logger()) {
          rt_.Logger()->Debug("Link %s is dropped: nothing was built for node %s", cl.Name(),
                              cl.To);
        }
        continue;
      }
      auto pairs = LinkPairs(from, to, fp, tp, cl.Path);
      if (!pairs) {
        errs.Append(Errorf("failed to get link pairs from: %s, to: %s, err: %v", cl.From, cl.To,
                           pairs.error()));
        continue;
      }
      if (pairs->empty() && rt_.Logger()) {
        rt_.Logger()->Debug("Link %s is dropped: no data type or path of it fits", cl.Name());
      }
      for (auto [f, t] : *pairs) {
        // A receiver that changes items gets copies, since the sender may hand the same items to
        // other receivers too.
        bool copy = in_.always_copy_links || t->Spec().MutatesOutgoing();
        std::vector<link::LinkOption> options;
        if (!cl.Path.empty()) options.push_back(link::WithFromPath(cl.Path));
        auto l = link::NewLink(f, t, in_.async_links, copy, rt_.Logger(), std::move(options));
        if (!l) {
          errs.Append(Errorf("failed to create link from: %s, to: %s, err: %v", f->Name(),
                             t->Name(), l.error()));
          continue;
        }
        made.push_back(*l);
      }
    }
    // One failed link fails the whole build, so the links in made join the others only when all of
    // them succeeded.
    if (auto e = errs.ErrorOrNil()) return Errorf("failed to create links, err: %v", *e);
    for (auto& l : made) links.push_back(std::move(l));
    // The graph takes over the node map and with it the nodes. The raw pointers used for the links
    // stay valid, because moving the map moves the shared pointers and not the nodes.
    auto graph = NewGraph(in_.name, std::move(nodes), links, rt_.Logger(), in_.graph_options);
    if (!graph) return Errorf("failed to create graph, err: %v", graph.error());
    return graph;
  }

 private:
  // References, not copies: a builder must not outlive the arguments it was made from. The context
  // is used for log lines alone.
  const Context& ctx_;
  const FlowServices& rt_;
  const FlowInputs& in_;
};

}  // namespace

bool AlwaysCopyLinksFromVars(const runtime::Vars& vars) {
  return vars.Get("FQ_V3_ALWAYS_COPY_LINK") == "1";
}

Result<std::unique_ptr<Graph>> CreateExecutionFlow(const Context& ctx, const FlowServices& runtime,
                                                   const FlowInputs& inputs) {
  return Builder(ctx, runtime, inputs).Run();
}

}  // namespace fq::graph::executionflow
