// The long-lived components of the graph's input side, as samples for the shared lifecycle
// contract test: the watch master, a file watcher and the memory input.
#pragma once

#include "fq/base/component.h"
#include "fq/base/error.h"

namespace fq::graph::inputs {

Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::graph::inputs
