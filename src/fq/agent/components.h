// Every long-lived component type of the agent, registered by one explicit list of the modules'
// RegisterComponents functions (the modules are static libraries, so registration by static
// initialisers would be dropped by the linker without a word).
//
//   ComponentRegistry types("component");
//   if (auto r = agent::RegisterAllComponents(types); !r) return r;
//
// The assembly builds its registry through this function, and the shared contract test walks
// every type it registers through create, start, stop and health. A new component type is one
// line in its module's register.cpp; a new module adds its function to the list in
// components.cpp.
#pragma once

#include "fq/base/component.h"

namespace fq::agent {

Result<void> RegisterAllComponents(ComponentRegistry& registry);

}  // namespace fq::agent
