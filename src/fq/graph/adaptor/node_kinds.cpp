/*
 * Sorts node type names into sets and uses those sets to tell what kind of node a type becomes.
 * Apart from one fixed list, the sets come from scanning the built-in node records and keeping the
 * names whose record passes a predicate. Each accessor fills a function-local static on its first
 * call, which C++ runs once even with concurrent callers, so records changed after that call do
 * not show in the set.
 */
#include "fq/graph/adaptor/node_kinds.h"

#include "fq/graph/register.h"

namespace fq::graph::adaptor {
namespace {

// The processor types of the engine's other builds, which this one never registers: a
// configuration naming one is refused as not supported rather than as unknown.
constexpr std::string_view kUnregisteredEngineTypes[] = {"archiver_client", "archiver_server"};

// This build's node types whose records pass `keep`.
template <class Keep>
NodeTypeSet TypesWhere(Keep keep) {
  NodeTypeSet set;
  for (const auto& t : BuiltInNodeTypes().Records()) {
    if (keep(*t)) set.Add(t->type);
  }
  return set;
}

// kBuffer counts as a processor here, so ClassifyNodeType answers kProcessor for such a type and
// never kBuffer.
bool IsProcessor(Kind k) { return k == Kind::kProcessor || k == Kind::kBuffer; }
bool IsOutput(Kind k) {
  return k == Kind::kDestination || k == Kind::kNotifier || k == Kind::kBackendOutput;
}

}  // namespace

const NodeTypeSet& InputNodeTypes() {
  static const NodeTypeSet set =
      TypesWhere([](const NodeType& t) { return t.kind == Kind::kInput; });
  return set;
}

const NodeTypeSet& ProcessorNodeTypes() {
  static const NodeTypeSet set = [] {
    auto s = TypesWhere([](const NodeType& t) { return IsProcessor(t.kind); });
    for (auto type : kUnregisteredEngineTypes) s.Add(std::string(type));
    return s;
  }();
  return set;
}

const NodeTypeSet& OutputNodeTypes() {
  static const NodeTypeSet set = TypesWhere([](const NodeType& t) { return IsOutput(t.kind); });
  return set;
}

const NodeTypeSet& BackendOutputNodeTypes() {
  static const NodeTypeSet set =
      TypesWhere([](const NodeType& t) { return t.kind == Kind::kBackendOutput; });
  return set;
}

const NodeTypeSet& NotifierOutputNodeTypes() {
  static const NodeTypeSet set =
      TypesWhere([](const NodeType& t) { return t.kind == Kind::kNotifier; });
  return set;
}

const NodeTypeSet& WatchedSourceTypes() {
  static const NodeTypeSet set{"File", "K8s", "Docker", "ECS"};
  return set;
}

const NodeTypeSet& EngineOnlyProcessorTypes() {
  static const NodeTypeSet set = [] {
    auto s = TypesWhere([](const NodeType& t) { return t.engine_only; });
    for (auto type : kUnregisteredEngineTypes) s.Add(std::string(type));
    return s;
  }();
  return set;
}

const NodeTypeSet& BufferProcessorTypes() {
  static const NodeTypeSet set = TypesWhere([](const NodeType& t) { return t.aggregates; });
  return set;
}

std::optional<Kind> ClassifyNodeType(std::string_view type, bool backend_outputs_by_engine) {
  const std::string t(type);
  // The flag only moves the backend test ahead of the input test; without it, a backend type that
  // is not also an input still ends as kBackendOutput below.
  if (BackendOutputNodeTypes().Has(t) && backend_outputs_by_engine) return Kind::kBackendOutput;
  if (InputNodeTypes().Has(t)) return Kind::kInput;
  if (OutputNodeTypes().Has(t)) {
    // OutputNodeTypes is the union of three kinds, so the two narrower sets are asked first and a
    // destination is what remains.
    if (NotifierOutputNodeTypes().Has(t)) return Kind::kNotifier;
    if (BackendOutputNodeTypes().Has(t)) return Kind::kBackendOutput;
    return Kind::kDestination;
  }
  if (ProcessorNodeTypes().Has(t)) return Kind::kProcessor;
  return std::nullopt;
}

}  // namespace fq::graph::adaptor
