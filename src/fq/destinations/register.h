// Every destination type of this build: each destination's graph output node types and its
// workflow-generation type, into the tables given (a null table is left alone). The types of a
// destination the build leaves out (FQ_DESTINATION_<FOLDER> off) are there too, each refusing to
// be made with "destination type %q is not built into this agent".
//
//   destinations::DestinationRegistry graph_types("destination");
//   if (auto r = destinations::Register({.graph = &graph_types}); !r) return r;
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations
