#include "fq/graph/register.h"

#include <utility>

#include "fq/config/v3/validation.h"
#include "fq/graph/graph.h"
#include "fq/graph/inputs/components.h"
#include "fq/graph/inputs/register.h"
#include "fq/graph/outputs/backend/strategy.h"
#include "fq/graph/outputs/register.h"
#include "fq/graph/processors/register.h"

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

Result<void> RegisterComponents(ComponentRegistry& registry) {
  if (auto r = inputs::RegisterComponents(registry); !r) return r;
  if (auto r = outputs::backend::RegisterStrategyComponent(registry); !r) return r;
  // The smallest graph: no node, so starting and stopping touch nothing outside it.
  return registry.Register("graph",
                           ComponentSamples{.minimal = []() -> Result<std::unique_ptr<Component>> {
                             runtime::Vars vars;
                             auto g = NewGraph("fq-agent", {}, {}, nullptr, {.vars = &vars});
                             if (!g) return std::unexpected(g.error());
                             return std::unique_ptr<Component>(std::move(*g));
                           }});
}

Result<void> RegisterNodes(NodeRegistry& nodes) {
  if (auto r = inputs::RegisterNodes(nodes); !r) return r;
  if (auto r = outputs::RegisterNodes(nodes); !r) return r;
  return processors::RegisterNodes(nodes);
}

std::shared_ptr<const config::v3::NodeSpecLookup> NodeSpecLookupOf(
    std::shared_ptr<nodespec::Manager> catalogue) {
  if (!catalogue) catalogue = nodespec::NewManager();
  return std::make_shared<CatalogueLookup>(std::move(catalogue));
}

}  // namespace fq::graph
