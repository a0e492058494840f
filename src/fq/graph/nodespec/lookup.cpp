#include "fq/graph/nodespec/lookup.h"

#include <algorithm>
#include <utility>

#include "fq/graph/register.h"

namespace fq::graph {
namespace {

// The entries of `catalogue` with the checks of the records in `nodes`.
class CatalogueLookup final : public config::v3::NodeSpecLookup {
 public:
  CatalogueLookup(std::shared_ptr<nodespec::Manager> catalogue,
                  std::shared_ptr<const NodeRegistry> nodes)
      : catalogue_(std::move(catalogue)), nodes_(std::move(nodes)) {}
  std::optional<config::v3::NodeTypeInfo> Lookup(std::string_view node_type) const override {
    auto spec = catalogue_->MustGetNodeSpecOfType(node_type);
    if (!spec) return std::nullopt;
    config::v3::NodeTypeInfo info{.AtMostOnce = spec->Config.AtMostOnce};
    const NodeRegistry& nodes = nodes_ ? *nodes_ : BuiltInNodeTypes();
    // A type the engine inserts itself is no type a document may name.
    if (auto t = nodes.Find(node_type); t && !(*t)->engine_only) info.Check = (*t)->check;
    // As the execution flow joins links: what leaves a node is its internal outgoing types, what
    // enters it (itself, or the buffer the flow puts in front of an output) its declared or
    // internal incoming types.
    for (const auto& t : spec->GetInternalOutgoingDataTypes()) info.Emits.push_back(t.Name);
    for (const auto& t : spec->IncomingDataTypes) info.Accepts.push_back(t.Name);
    const std::vector<item::DataType>* incoming[] = {&spec->IncomingDataTypes,
                                                     &spec->GetInternalIncomingDataTypes()};
    for (const auto* list : incoming) {
      for (const auto& t : *list) {
        if (std::find(info.Takes.begin(), info.Takes.end(), t.Name) == info.Takes.end()) {
          info.Takes.push_back(t.Name);
        }
      }
    }
    if (node_type == "route") {
      // A route's paths are those its settings name, and "unmatched".
      info.PathsOf = [](const config::v3::Node& n) {
        config::v3::NodePaths paths;
        for (const auto& p : n.Route.Paths) {
          paths.all.push_back(p.Path);
          paths.named.push_back(p.Path);
        }
        paths.all.emplace_back("unmatched");
        return paths;
      };
    } else {
      config::v3::NodePaths paths;
      for (const auto& p : spec->PredefinedPaths) paths.all.push_back(p.Name);
      if (paths.all.empty()) paths.all.emplace_back();
      info.PathsOf = [paths](const config::v3::Node&) { return paths; };
    }
    return info;
  }

  std::vector<std::string> Types() const override {
    std::vector<std::string> out;
    const NodeRegistry& nodes = nodes_ ? *nodes_ : BuiltInNodeTypes();
    for (const auto& s : catalogue_->GetNodeSpecCollection().Specs) {
      auto t = nodes.Find(s.NodeType);
      if (!t || !(*t)->engine_only) out.push_back(s.NodeType);
    }
    return out;
  }

 private:
  std::shared_ptr<nodespec::Manager> catalogue_;
  std::shared_ptr<const NodeRegistry> nodes_;
};

}  // namespace

std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<nodespec::Manager> catalogue) {
  if (!catalogue) catalogue = nodespec::NewManager();
  return std::make_shared<CatalogueLookup>(std::move(catalogue), nullptr);
}

std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<const NodeRegistry> nodes) {
  std::shared_ptr<nodespec::Manager> catalogue = nodes->Catalogue();
  return std::make_shared<CatalogueLookup>(std::move(catalogue), std::move(nodes));
}

}  // namespace fq::graph
