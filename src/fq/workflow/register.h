// The component types of the workflow engine, and the rows of its processor tables.
#pragma once

#include "fq/base/component.h"
#include "fq/output/destination_registry.h"
#include "fq/workflow/ptypes/rows.h"

namespace fq::workflow {

// "pipeline_manager", "router", "log_pipe", "stat_pipe", "anomaly_calculator",
// "ratio_calculator", "registry_snapshotter", "threshold_checker", "metric_store",
// "cluster_provider", "rule_context_provider".
Result<void> RegisterComponents(ComponentRegistry& registry);

// The filter types and processor constructors the modules that write them provide.
Result<void> RegisterRows(ptypes::FilterTypeRegistry& filters, ptypes::ProcessorRegistry& processors);

// The destination types only the workflow generation builds: the port family ("fqport",
// "fluentd", "graylog", "observeinc").
Result<void> RegisterDestinations(output::DestinationRegistry& types);

}  // namespace fq::workflow
