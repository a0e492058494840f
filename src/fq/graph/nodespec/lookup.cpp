#include "fq/graph/nodespec/lookup.h"

#include <utility>

namespace fq::graph {
namespace {

class CatalogueLookup final : public config::v3::NodeSpecLookup {
 public:
  explicit CatalogueLookup(std::shared_ptr<nodespec::Manager> catalogue)
      : catalogue_(std::move(catalogue)) {}
  std::optional<config::v3::NodeTypeInfo> Lookup(std::string_view node_type) const override {
    auto spec = catalogue_->MustGetNodeSpecOfType(node_type);
    if (!spec) return std::nullopt;
    return config::v3::NodeTypeInfo{.AtMostOnce = spec->Config.AtMostOnce};
  }

 private:
  std::shared_ptr<nodespec::Manager> catalogue_;
};

}  // namespace

std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<nodespec::Manager> catalogue) {
  if (!catalogue) catalogue = nodespec::NewManager();
  return std::make_shared<CatalogueLookup>(std::move(catalogue));
}

}  // namespace fq::graph
