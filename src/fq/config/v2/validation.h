// The whole-document validation of a workflow document. Every check appends one error per
// problem to one list, in a fixed order of steps, and never stops early; the caller gets all of
// them as one error: "2 errors occurred:\n\t- a\n\t- b\n".
#pragma once

#include <optional>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/config/v2/filters.h"
#include "fq/config/v2/inputs.h"
#include "fq/config/v2/rules.h"

namespace fq::config::v2 {

class Config;

// Nothing when the document is valid.
std::optional<Error> ValidateConfigV2(const Config& config, const ValidationSwitches& switches);

// The rules that records declare for the fields the document validation reaches: required
// names of the rules, regular expressions and the nest key of streams that send records as
// they are. Messages name the field and its full path ("Config.ProcessingRules...").
void ValidateConfigStruct(const Config& config, multierr::Error& errs);

// A label and a processor may meet in one workflow only.
void ValidateWorkflowInputProcessorTuples(const Config& config, multierr::Error& errs);

// The late-arrival windows of the inputs against the cluster rule's reporting frequency.
void ValidateReportWithOriginalTimeClusterBuckets(const ClusterRule* cluster, multierr::Error& errs,
                                                  const Inputs& inputs);
void ValidateTimeBucketsForLateArrival(const LateArrivalHandling* late, Duration frequency,
                                       multierr::Error& errs);

}  // namespace fq::config::v2
