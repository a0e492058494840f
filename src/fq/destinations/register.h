// Every destination type of this build: each destination's graph output node types and its
// workflow-generation type, into the tables given (a null table is left alone).
//
//   destinations::DestinationRegistry graph_types("destination");
//   if (auto r = destinations::Register({.graph = &graph_types}); !r) return r;
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations
