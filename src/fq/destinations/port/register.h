// The port destination's node types: "tcp_output", "http_output" and "fluentd_output".
#pragma once

#include "fq/base/error.h"
#include "fq/destinations/registry.h"

namespace fq::destinations::port {

// The port outputs send with one worker: the receiver reads a stream of lines, and two workers
// writing consecutive batches over two pooled connections deliver them out of order.
inline constexpr int kPortWorkers = 1;

Result<void> Register(const DestinationTables& types);

}  // namespace fq::destinations::port
