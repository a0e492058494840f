// The JSON body of "/services/collector/event": events written one after the other, each an
// object with an optional "time" (seconds, whole or with a fraction, as a number or in quotes),
// "host", "source", "sourcetype", "index", the "event" itself and its "fields".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::graph::inputs::hec {

struct Event {
  int64_t time_ms = 0;  // Unix milliseconds, held to the 64-bit range; 0 without "time"
  std::string host, source, sourcetype, index, event;
  ValueMap fields;
};

// Every event of a body, or the first fault.
Result<std::vector<Event>> DecodeEvents(std::string_view body);

}  // namespace fq::graph::inputs::hec
