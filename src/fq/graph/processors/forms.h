// The forms of the processor node types.
#pragma once

#include <map>
#include <string>

#include "fq/graph/nodespec/form.h"

namespace fq::graph::nodespec::forms {

// 19 forms by node type; every call builds new ones.
std::map<std::string, Component> ProcessorForms();

}  // namespace fq::graph::nodespec::forms
