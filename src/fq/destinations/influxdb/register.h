// The InfluxDB destinations' registrations: the workflow type "influxdb" (1.x or 2.x by
// `version`) and their components.
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::influxdb {

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::influxdb
