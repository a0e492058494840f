// The rule generators that turn a regex rule's matching lines into layered histograms: one
// occurrence per line, the numeric captures, and per value of a dimension (or of a combination
// of dimensions) either.
//
//   auto g = NewOccurrenceStatGenerator(rt, {.pipe_name = "w-src-errors", ..., .sc = dispatch},
//                                       {.MetricPrefix = "group|errors"});
//
// Every constructor keeps a failed histogram build as the generator's "initError" instead of
// failing; it fails only when its counters cannot be built. In aggregator mode each generator
// merges the "histogram-stats-received" events of its aggregation key.
#pragma once

#include <memory>
#include <string>

#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/generators/frame.h"

namespace fq::workflow::rules::generators {

using ProcessorPtr = std::shared_ptr<ptypes::LogProcessor>;

// "%s-occurrence-stat-generator": records 1 per line into the histogram def.MetricPrefix.
Result<ProcessorPtr> NewOccurrenceStatGenerator(RuntimePtr rt, Params params,
                                                ptypes::OccurrenceDef def);

// "%s-%s-numeric-capture-stat-generator": records the number in field FieldPath, adjusted by
// the value adjustment rule when it has one.
Result<ProcessorPtr> NewNumericCaptureStatGenerator(RuntimePtr rt, Params params,
                                                    model::NumericCaptureDef def);

// "%s-%s-dimension-capture-stat-generator": one histogram per value of field FieldPath, up to
// MaxHistogramsAllowed with the last place taken by "other".
Result<ProcessorPtr> NewDimensionOccurrenceStatGenerator(RuntimePtr rt, Params params,
                                                         model::DimensionCaptureDef def);

// "%s-%s-%s-dimension-capture-stat-generator": per value of FieldPath, the number in field
// `numeric_field_path`.
Result<ProcessorPtr> NewDimensionNumericStatGenerator(RuntimePtr rt, Params params,
                                                      model::DimensionCaptureDef def,
                                                      std::string numeric_field_path);

// "%s-%s-multi-dims-occurrence-stat-generator": one histogram per combination of the values of
// def.FieldPaths, up to MaxHistogramsAllowed with the last place taken by "other".
Result<ProcessorPtr> NewMultiDimsOccurrenceStatGenerator(RuntimePtr rt, Params params,
                                                         model::MultiDimsCaptureDef def);

// "%s-%s-multi-dims-numeric-stat-generator": per combination, the number in field
// def.NumericDimension; a line without that field goes no further.
Result<ProcessorPtr> NewMultiDimsNumericStatGenerator(RuntimePtr rt, Params params,
                                                      model::MultiDimsCaptureDef def);

// The adjustment a value adjustment rule describes, or none (with the reason logged for an
// operand that is no number). `owner` names the generator in that line.
std::function<double(double)> AdjustmentFor(const model::ValueAdjustmentRule* rule,
                                            std::string_view owner, runtime::Logger& logger);

// Params from the table's argument record.
Params ParamsOf(const std::string& pipe_name, const ptypes::StatGeneratorArgs& args);

}  // namespace fq::workflow::rules::generators
