/*
 * Keeps the records of node types, checks each one as it is added, and builds nodes and the
 * catalogue from them. Building a node runs in a fixed order: defaults are filled in, the result
 * is parsed into settings, and create turns those into the product. Adding also notes the order of
 * registration, which Records and Catalogue rely on.
 */
#include "fq/graph/registry.h"

#include <map>
#include <set>
#include <span>

#include "fq/codec/record.h"
#include "fq/codec/yaml.h"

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

namespace {

// Sets `value` at the key path `parts` below `at` where it is missing or an empty text; a section
// or list on the way that the node does not have is not made (its presence may mean something).
void Fill(codec::Node& at, std::span<const std::string_view> parts, const codec::Node& value) {
  if (parts.empty() || !at.IsMapping()) return;
  std::string_view part = parts.front();
  const bool each = part.ends_with("[]");
  if (each) part.remove_suffix(2);
  codec::Node* child = nullptr;
  for (auto& e : at.entries) {
    if (e.key == part) child = &e.value;
  }
  if (parts.size() == 1 && !each) {
    if (child == nullptr) {
      // Only a missing, null or empty-text key takes the default, so a written "0" or "false" is
      // kept.
      at.Add(part, value);
    } else if (child->IsNull() || (child->IsScalar() && child->text.empty())) {
      *child = value;
    }
    return;
  }
  if (child == nullptr) return;
  if (each) {
    if (!child->IsSequence()) return;
    for (auto& item : child->items) Fill(item, parts.subspan(1), value);
    return;
  }
  Fill(*child, parts.subspan(1), value);
}

}  // namespace

// Goes through the document form because defaults are addressed by document keys. Without a
// default that has a value, the node is returned as it is and that round trip is skipped; defaults
// that only have words are passed over.
Result<config::v3::Node> NodeType::WithDefaults(const config::v3::Node& node) const {
  bool any = false;
  for (const auto& d : defaults) any = any || !d.value.empty();
  if (!any) return node;
  auto doc = codec::DescriptorOf<config::v3::Node>().Encode(&node, codec::Format::kYaml);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& d : defaults) {
    if (d.value.empty()) continue;
    auto value = codec::ParseYamlNode(d.value);
    if (!value) return Errorf("default %s of node type %s: %v", d.key, type, value.error());
    std::vector<std::string_view> parts;
    // Splits the key at its dots: "paths[].exit_if_matched" becomes "paths[]" and
    // "exit_if_matched". The parts are views into d.key, which outlives the Fill call. For the
    // last part dot is npos, so substr takes the rest and the loop ends.
    for (std::string_view rest = d.key; !rest.empty();) {
      const size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    Fill(*doc, parts, *value);
  }
  // Decoded over a copy, so that what the document form leaves out stays as it was.
  config::v3::Node out = node;
  if (auto r = codec::DecodeYamlNodeInto(*doc, out); !r) {
    return Errorf("defaults of node type %s: %v", type, r.error());
  }
  return out;
}

// Calls parse and create unchecked; Add refuses a record that lacks either.
Result<NodeProduct> NodeType::Make(const FlowServices& services,
                                   const config::v3::Node& node) const {
  auto resolved = WithDefaults(node);
  if (!resolved) return std::unexpected(resolved.error());
  auto settings = parse(*resolved);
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

// Reads kind and type, so both must be set before this call. It returns the same object as an
// rvalue to let the builder calls chain.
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
  // A catalogue given to the constructor decides what is listed; without one, the record must
  // carry its own entry.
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
  // The name is copied first because the record is moved into the registry. It joins order_ only
  // after Register succeeds, so a refused type leaves no trace there.
  std::string name = type.type;
  if (auto r = types_.Register(name, std::move(type)); !r) return r;
  order_.push_back(std::move(name));
  return {};
}

Result<void> NodeRegistry::Add(std::vector<NodeType> types) {
  // Stops at the first refusal; the types added before it stay registered.
  for (auto& t : types) {
    if (auto r = Add(std::move(t)); !r) return r;
  }
  return {};
}

std::vector<std::shared_ptr<const NodeType>> NodeRegistry::Records() const {
  std::vector<std::shared_ptr<const NodeType>> out;
  // Remembers which names came from order_, so that the second loop adds only the others.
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
  // One bucket for each category, with any category other than input and processor going to the
  // last. Types added as output A, input B, processor C are listed as B, C, A.
  std::vector<nodespec::NodeSpec> by_category[3];
  std::map<nodespec::NodeType, std::function<nodespec::Component()>> forms;
  for (const auto& t : Records()) {
    // A record without an entry is left out along with its form.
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

// Leaves order_ alone and skips the checks Add makes, so the caller must pass a complete record.
Registry<NodeType>::Replacement NodeRegistry::Replace(NodeType type) {
  std::string name = type.type;
  return types_.Replace(std::move(name), std::move(type));
}

}  // namespace fq::graph
