#include "fq/graph/nodespec/lookup.h"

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
    return info;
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
