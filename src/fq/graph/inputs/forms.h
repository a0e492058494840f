// The forms of the input node types.
#pragma once

#include <map>
#include <string>

#include "fq/graph/nodespec/form.h"

namespace fq::graph::nodespec::forms {

// 18 forms by node type; every call builds new ones.
std::map<std::string, Component> InputForms();

}  // namespace fq::graph::nodespec::forms
