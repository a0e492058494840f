// The workflow's rule processors besides the stat generators (generators/generators.h): ratios,
// distinct counts, top-K tables, OpenTSDB and script metrics, the tracer, the clusterer, the
// incoming-line tracker and the anomaly context recorder.
//
//   auto p = NewRatioProcessor(rt, "wf-src-logins", {.success_prefix = "group|logins_success",
//                                                   ...});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/regex.h"
#include "fq/workflow/frame/frame.h"
#include "fq/workflow/ptypes/rows.h"
#include "fq/workflow/rules/runtime.h"

namespace fq::workflow::rules {

using frame::LogProcessResult;

struct RatioProcessorConfig {
  std::string tag;             // may be empty
  std::string logical_source;  // may be empty
  std::string success_prefix;  // the success histogram's name
  RegexPtr success_pattern;    // absent: matches no line
  std::string failure_prefix;
  RegexPtr failure_pattern;
  Duration interval{0};
  Duration retention{0};
  std::shared_ptr<metrics::histogram::StatCollector> collector;
};

// "%s-ratio-processor": counts the lines matching either pattern (anywhere in the raw line) per
// interval, each in its own histogram of one multi-histogram; never stops a line. A
// multi-histogram that cannot be built is logged and the processor counts nothing.
Result<std::shared_ptr<ptypes::LogProcessor>> NewRatioProcessor(RuntimePtr rt,
                                                                std::string_view pipe_name,
                                                                RatioProcessorConfig config);

}  // namespace fq::workflow::rules
