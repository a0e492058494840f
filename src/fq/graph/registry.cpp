#include "fq/graph/registry.h"

namespace fq::graph {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInput:
      return "input";
    case Kind::kProcessor:
      return "processor";
    case Kind::kBuffer:
      return "buffer";
    case Kind::kDestination:
      return "destination";
    case Kind::kNotifier:
      return "notifier";
    case Kind::kBackendOutput:
      return "backend output";
  }
  return "";
}

Result<NodeProduct> NodeType::Make(const FlowServices& services,
                                   const config::v3::Node& node) const {
  auto settings = parse(node);
  if (!settings) return std::unexpected(settings.error());
  return create(services, *settings);
}

Result<config::v3::Node> KeepNode(const config::v3::Node& node) { return node; }

namespace {

// The product each kind's node is made from.
bool FitsKind(const NodeType& t) {
  switch (t.kind) {
    case Kind::kInput:
      return t.product == 0;
    case Kind::kProcessor:
      return t.product == 1;
    case Kind::kBuffer:
      return t.product == 1 && t.makes_buffer;
    case Kind::kDestination:
    case Kind::kBackendOutput:
      return t.product == 2;
    case Kind::kNotifier:
      return t.product == 3;
  }
  return false;
}

}  // namespace

NodeRegistry::NodeRegistry(std::shared_ptr<nodespec::Manager> catalogue)
    : catalogue_(std::move(catalogue)) {}

Result<void> NodeRegistry::Add(NodeType type) {
  if (!catalogue_ || !catalogue_->MustGetNodeSpecOfType(type.type)) {
    return Errorf("node type %q is not in the node catalogue", type.type);
  }
  if (!type.parse || !type.create) {
    return Errorf("node type %q is registered as %s without its constructor", type.type,
                  KindName(type.kind));
  }
  if (!FitsKind(type)) {
    return Errorf("node type %q is registered as %s but creates no %s", type.type,
                  KindName(type.kind), KindName(type.kind));
  }
  std::string name = type.type;
  return types_.Register(std::move(name), std::move(type));
}

Result<void> NodeRegistry::Add(std::vector<NodeType> types) {
  for (auto& t : types) {
    if (auto r = Add(std::move(t)); !r) return r;
  }
  return {};
}

Registry<NodeType>::Replacement NodeRegistry::Replace(NodeType type) {
  std::string name = type.type;
  return types_.Replace(std::move(name), std::move(type));
}

}  // namespace fq::graph
