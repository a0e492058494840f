// The Elasticsearch destination's registrations: its workflow type "elastic", its graph output
// "elastic_output" and its component.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::elastic {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::elastic
