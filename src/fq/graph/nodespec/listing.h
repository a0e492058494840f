// How a node type's folder writes its entry in the node catalogue: the facts of the type, from
// which the entry's display texts and configuration are made.
//
//   nodespec::MakeSpec("processor", "mask",
//                      {.subcategories = {"filters"}, .in = {"log"}, .out = {"log"},
//                       .release = "released", .mutates = true});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/graph/nodespec/manager.h"

namespace fq::graph::nodespec {

struct Listing {
  std::vector<std::string> subcategories = {};
  // Data type names.
  std::vector<std::string> in = {};
  std::vector<std::string> out = {};
  std::string release = {};
  std::string visibility = {};  // "basic", "advanced", "hidden" or empty
  bool at_most_once = false;
  bool not_visible = false;
  // A link into a node of this type copies shared items.
  bool mutates = false;
  std::vector<Path> paths = {};
  // The engine's incoming data types where they differ from the shown ones.
  std::vector<std::string> internal_in = {};
  bool incoming_mutates = false;
};

// The paths of a node that routes what it fails on: the empty name on "success" and "failure".
const std::vector<Path>& SuccessFailurePaths();

NodeSpec MakeSpec(std::string_view category, std::string_view type, const Listing& listing);

// A catalogue of `specs` in that order, with `forms` by type merged in when configured.
std::unique_ptr<Manager> NewCatalogue(std::vector<NodeSpec> specs,
                                      std::map<NodeType, std::function<Component()>> forms);

}  // namespace fq::graph::nodespec
