// The backend output node types: "fq_patterns_output", "fq_archive_output",
// "fq_metrics_output" and "fq_health_output", each at most once in a graph and sent through the
// run's backend pusher.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::outputs {

NodeType PatternsOutputNodeType();
NodeType ArchiveBackendOutputNodeType();
NodeType MetricsOutputNodeType();
NodeType HealthOutputNodeType();

}  // namespace fq::graph::outputs
