/*
 * Takes YAML text through decoding, validation against a node registry, and a parse of each node
 * completed with its type's defaults, stopping at the first failure. The constructor fills the
 * registry that loads then read, and keeps the outcome of registration for the caller to ask
 * about. Parsed values are dropped; a load reports only success or an error.
 */
#include "tools/docs/loader.h"

#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/lookup.h"
#include "fq/graph/nodespec/manager.h"
#include "fq/graph/register.h"

namespace fq::docs {

// registry_ must stay declared before registered_, because the second initializer dereferences the
// pointer that the first one makes.
Loader::Loader()
    : registry_(std::make_shared<graph::NodeRegistry>(
          std::shared_ptr<graph::nodespec::Manager>(graph::nodespec::NewManager()))),
      registered_(graph::Register(*registry_)) {}

Result<void> Loader::Load(std::string_view yaml) const {
  auto cfg = config::v3::Unmarshal(yaml);
  if (!cfg) return std::unexpected(cfg.error());
  config::v3::ValidationError report;
  auto reg = registry_;
  auto valid = config::v3::ValidateConfigV3(
      *cfg, report,
      {.catalogue = graph::NodeSpecLookupOf(std::shared_ptr<const graph::NodeRegistry>(reg)),
       .runs_node_type = [reg](std::string_view type) {
         auto t = reg->Find(type);
         // Being known is not enough: a type in the registry whose built flag is false does not
         // count as runnable.
         return t && (*t)->built;
       }});
  if (!valid) return valid;
  for (const auto& node : cfg->Nodes) {
    auto type = registry_->Find(node.Type);
    if (!type) return std::unexpected(type.error());
    auto resolved = (*type)->WithDefaults(node);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto parsed = (*type)->parse(*resolved); !parsed) {
      return Errorf("node %s: %v", node.Name, parsed.error());
    }
  }
  return Ok();
}

Result<config::v3::Node> Loader::Resolved(const config::v3::Node& node) const {
  auto type = registry_->Find(node.Type);
  if (!type) return std::unexpected(type.error());
  return (*type)->WithDefaults(node);
}

}  // namespace fq::docs
