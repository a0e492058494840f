#include "fq/graph/registry.h"

#include <map>
#include <set>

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

std::string_view CategoryOf(Kind kind) {
  switch (kind) {
    case Kind::kInput:
      return nodespec::kCategoryInput;
    case Kind::kProcessor:
    case Kind::kBuffer:
      return nodespec::kCategoryProcessor;
    case Kind::kDestination:
    case Kind::kNotifier:
    case Kind::kBackendOutput:
      return nodespec::kCategoryOutput;
  }
  return "";
}

NodeType&& NodeType::Listed(const nodespec::Listing& listing) && {
  entry = nodespec::MakeSpec(CategoryOf(kind), type, listing);
  return std::move(*this);
}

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
  const bool listed = catalogue_ ? catalogue_->MustGetNodeSpecOfType(type.type).has_value()
                                 : type.entry.has_value();
  if (!listed) {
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
  if (type.entry && type.entry->NodeType != type.type) {
    return Errorf("node type %q is listed in the node catalogue as %q", type.type,
                  type.entry->NodeType);
  }
  std::string name = type.type;
  if (auto r = types_.Register(name, std::move(type)); !r) return r;
  order_.push_back(std::move(name));
  return {};
}

Result<void> NodeRegistry::Add(std::vector<NodeType> types) {
  for (auto& t : types) {
    if (auto r = Add(std::move(t)); !r) return r;
  }
  return {};
}

std::vector<std::shared_ptr<const NodeType>> NodeRegistry::Records() const {
  std::vector<std::shared_ptr<const NodeType>> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& name : order_) {
    if (auto t = types_.Find(name)) out.push_back(*t), seen.insert(name);
  }
  // Types a test installed beside the registered ones.
  for (const auto& name : types_.Names()) {
    if (seen.contains(name)) continue;
    if (auto t = types_.Find(name)) out.push_back(*t);
  }
  return out;
}

std::unique_ptr<nodespec::Manager> NodeRegistry::Catalogue() const {
  std::vector<nodespec::NodeSpec> by_category[3];
  std::map<nodespec::NodeType, std::function<nodespec::Component()>> forms;
  for (const auto& t : Records()) {
    if (!t->entry) continue;
    const std::string_view category = t->entry->NodeCategory;
    const size_t at = category == nodespec::kCategoryInput       ? 0
                      : category == nodespec::kCategoryProcessor ? 1
                                                                 : 2;
    by_category[at].push_back(*t->entry);
    if (t->form) forms.emplace(t->type, t->form);
  }
  std::vector<nodespec::NodeSpec> specs;
  for (auto& part : by_category) {
    for (auto& s : part) specs.push_back(std::move(s));
  }
  return nodespec::NewCatalogue(std::move(specs), std::move(forms));
}

Registry<NodeType>::Replacement NodeRegistry::Replace(NodeType type) {
  std::string name = type.type;
  return types_.Replace(std::move(name), std::move(type));
}

}  // namespace fq::graph
