// The texts of the node pages that no record of the agent holds (node_texts.cpp).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/graph/nodespec/manager.h"

namespace fq::docs {

// What a node does, for the types whose form holds no description (or that have no form).
const std::map<std::string, std::string>& About();
// Example values the loader needs that the forms' placeholders do not give, as YAML lines of
// the node, replacing the generated lines of the same keys.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& ExampleValues();
// Keys a node needs that its form does not mark: "<type>.<key>" -> "yes", or the text of the
// Required column of a key that another can stand in for ("yes, or `cloud_id`").
const std::map<std::string, std::string>& LoaderRequires();
// What a page adds after the description, for types whose form alone would mislead.
const std::map<std::string, std::string>& Notes();

// The catalogue's types that only the agent's tools and tests use (the graph's own are the
// engine-only types).
const std::set<std::string>& InternalTypes();
// The note on the page of a type the agent uses itself.
std::string InternalNote(std::string_view type);

// The node types the lean build leaves out (every destination but the port destination's).
const std::set<std::string>& LeanLeavesOut();
bool BuiltInLean(const graph::nodespec::NodeSpec& s);

// The page's section on what the type does with items: their form, where an input starts
// reading, its counters.
std::string Behaviour(const graph::nodespec::NodeSpec& s);
// The index page's first paragraph.
std::string IndexIntroduction();

}  // namespace fq::docs
