// The Elasticsearch destination's registrations: its workflow type "elastic", its graph output
// "elastic_output" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"
#include "fq/output/destination_registry.h"

namespace fq::destinations::elastic {

Result<void> Register(output::DestinationRegistry& types);
// The graph's "elastic_output".
Result<void> RegisterGraph(DestinationRegistry& types);

}  // namespace fq::destinations::elastic
