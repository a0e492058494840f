// The body of the HTTP event collector's event path: events one after the other, each an
// object. A body either gives every event or an error; a body of the same events twice gives
// them twice, and an event's time is held to the 64-bit range of milliseconds.
#include <string>

#include "fq/graph/inputs/hec/events.h"
#include "harness.h"

namespace hec = fq::graph::inputs::hec;

FQ_FUZZ_TARGET(hec_events) {
  std::string_view body = fq::fuzz::Text(data, size);
  auto events = hec::DecodeEvents(body);
  if (!events) return;
  auto twice = hec::DecodeEvents(std::string(body) + "\n" + std::string(body));
  FQ_FUZZ_CHECK(twice.has_value(), "a body of good events twice does not decode");
  if (!twice) return;
  FQ_FUZZ_CHECK(twice->size() == 2 * events->size(), "a body twice gives other events");
  for (size_t i = 0; i < twice->size(); ++i) {
    const hec::Event& a = (*twice)[i];
    const hec::Event& b = (*events)[i % events->size()];
    FQ_FUZZ_CHECK(a.time_ms == b.time_ms && a.event == b.event && a.host == b.host &&
                      a.source == b.source && a.sourcetype == b.sourcetype && a.index == b.index,
                  "an event decodes differently in a longer body");
  }
}
