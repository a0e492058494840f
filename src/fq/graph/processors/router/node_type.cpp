/*
 * Describes the "route" node type in one value: how its settings are parsed, how a router is built
 * from them, the form that edits them and the paths it sends on. Parsing validates the node before
 * copying anything, so the builder gets settings that passed. The configured paths keep their
 * order throughout, because the router tries them in that order.
 */
#include "fq/graph/processors/router/node_type.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/nodespec/forms/forms.h"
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
  // The braces fill RoutePathProcessorDef by position: name, condition, exit flag. Swapping its
  // two string members would still compile, but would use names as conditions.
  for (const auto& p : node.Route.Paths) s.paths.push_back({p.Path, p.Condition, p.ExitIfMatched});
  return s;
}

auto NewRoute(const frame::ProcessorView& view, const RouteSettings& s) {
  return NamedCreate(NewRouter(view, s.name, kRouterElsePath, s.paths),
                     "failed to create router processor for: %s, err: %v", s.name);
}

nodespec::Component RouteForm() {
  namespace f = nodespec::forms;
  f::FormBuilder b("Route", "Sends items on the paths whose condition they meet.", false);
  auto path = f::RowsOf<config::v3::RoutePath>(
      {{.name = "path", .marks = f::kRequired, .help = "Name of the path."},
       {.name = "condition",
        .type = "expression",
        .marks = f::kRequired,
        .help = "Condition of the items sent on the path."},
       {.name = "exit_if_matched", .help = "Stops at the first path whose condition holds."}});
  return f::Rows(b, f::RowsOf<config::v3::Route>({{.name = "paths",
                                                   .type = "[]Path",
                                                   .marks = f::kNoVisibility,
                                                   .help = "Paths and their conditions.",
                                                   .sub = std::move(path)}}))
      .Done();
}

// A route sends on each configured path and on "unmatched".
std::vector<std::string> RoutePathNames(const config::v3::Node& node) {
  std::vector<std::string> paths;
  for (const auto& p : node.Route.Paths) paths.push_back(p.Path);
  // Must spell the same name as kRouterElsePath, under which the router sends items that match
  // nothing. Paths a and b give a, b, unmatched.
  paths.emplace_back("unmatched");
  return paths;
}

}  // namespace

NodeType RouteNodeType() {
  // The listed paths are the same for every route node, while RoutePathNames reads those of one
  // configured node.
  return MakeNodeType("route", Kind::kProcessor, ParseRoute, NewRoute)
      .Listed({.subcategories = {"filters"},
               .in = {"log"},
               .out = {"log"},
               .release = "experimental",
               .visibility = "basic",
               .paths = {{"unmatched", "success"}}})
      .WithForm(RouteForm)
      .WithNamedPaths(RoutePathNames)
      .Checked(config::v3::NodeOnly<config::v3::rules::ValidateRouteNode>);
}

}  // namespace fq::graph::processors
