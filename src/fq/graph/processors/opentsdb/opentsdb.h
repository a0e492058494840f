// Turns log lines that carry a telnet-style "put <metric> <timestamp> <value> [k=v ...]" line
// into metric items; log lines without one are dropped.
#pragma once

#include <memory>
#include <string_view>

#include "fq/base/error.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/registry.h"

namespace fq::graph::processors::opentsdb {

using ProcessorRuntime = frame::ProcessorView;

// "put" must start a line or follow white space, so words that merely end in "put" do not
// count. Timestamps are whole seconds, or milliseconds when written with 13 digits.
inline constexpr std::string_view kExtractionPattern =
    R"((?m)(?:^|\s)put (?P<metric>\S+) (?P<timestamp>\S+) (?P<value>\S+)(?P<tags>.*))";

Result<std::shared_ptr<frame::StreamProcessor>> NewProcessor(const ProcessorRuntime& rt,
                                                             std::string_view name);

// "opentsdb_parse".
NodeType OpenTSDBParseNodeType();

}  // namespace fq::graph::processors::opentsdb
