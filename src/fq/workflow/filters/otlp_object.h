// An OTLP message held in a line's object: what the OTLP receiver's lines carry ("otlp_log":
// a ResourceLogs, "otlp_trace": a ResourceSpans). The records are the receiver's own; this
// header gives the filters their names. Includes the generated protobuf headers, so only the
// sources that read such objects include it.
//
//   log.Object = Value::MakeObject<filters::OtlpLogs>(std::move(rl));
//   log.ObjectType = "otlp_log";
#pragma once

#include "fq/model/otlp/record.h"

namespace fq::workflow::filters {

using OtlpLogs = model::otlp::LogsRecord;
using OtlpSpans = model::otlp::TracesRecord;

}  // namespace fq::workflow::filters
