#include "fq/graph/processors/router/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/router/router.h"

namespace fq::graph::processors {
namespace {

struct RouteSettings {
  std::string name;
  std::vector<RoutePathProcessorDef> paths;
};

Result<RouteSettings> ParseRoute(const config::v3::Node& node) {
  if (auto ok = CheckNodeSettings(node, &config::v3::rules::ValidateRouteNode); !ok) {
    return std::unexpected(ok.error());
  }
  RouteSettings s{node.Name, {}};
  for (const auto& p : node.Route.Paths) s.paths.push_back({p.Path, p.Condition, p.ExitIfMatched});
  return s;
}

auto NewRoute(const frame::ProcessorView& view, const RouteSettings& s) {
  return NamedCreate(NewRouter(view, s.name, kRouterElsePath, s.paths),
                     "failed to create router processor for: %s, err: %v", s.name);
}

}  // namespace

NodeType RouteNodeType() { return MakeNodeType("route", Kind::kProcessor, ParseRoute, NewRoute); }

}  // namespace fq::graph::processors
