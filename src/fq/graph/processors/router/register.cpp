/*
 * Adds "route" to a node registry and a catalogue, with a factory that checks a node, copies its
 * paths and builds a router on the flow's runtime. A failed check returns before any condition is
 * compiled, and errors of the check and of NewRouter are passed on as they are.
 */
#include "fq/graph/processors/router/register.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/router/router.h"

namespace fq::graph::processors {

Result<void> RegisterRouter(NodeRegistry& registry, nodespec::Manager& catalogue) {
  return RegisterNodeType(
      registry, catalogue,
      {.type = "route",
       .kind = Kind::kProcessor,
       .processor = [](const ExecutionFlowRuntime& rt,
                       const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
         if (auto ok = CheckNodeSettings(node, &config::v3::rules::ValidateRouteNode); !ok) {
           return std::unexpected(ok.error());
         }
         std::vector<RoutePathProcessorDef> paths;
         for (const auto& p : node.Route.Paths) {
           paths.push_back({p.Path, p.Condition, p.ExitIfMatched});
         }
         auto r = NewRouter(frame::Runtime::From(rt), node.Name, kRouterElsePath, paths);
         if (!r) return std::unexpected(r.error());
         // Moving the pointer converts it to the base type without another reference.
         return std::shared_ptr<Processor>(std::move(*r));
       },
       .minimal_node = "{name: n, type: route}"});
}

}  // namespace fq::graph::processors
