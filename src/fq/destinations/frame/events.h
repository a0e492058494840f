// The log and metric events of the destinations that send a text observation as a log event
// and a number as a metric event, each with the observation's event attributes checked
// against the destination's limits.
//
//   frame::ForEachEvent(batch, {features(), custom_tmpls_, rt(), conf_id_, common_, kLimits},
//                       non_finite_, errs,
//                       [&](const model::ObservationGroup&, frame::LogEvent e) { ... },
//                       [&](const model::ObservationGroup& g, frame::MetricEvent e) { ... });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/destinations/frame/frame.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"
#include "fq/output/streamer.h"
#include "fq/output/templates.h"

namespace fq::destinations::frame {

// Whole Unix seconds of a time in Unix nanoseconds.
constexpr int64_t UnixSeconds(int64_t unix_nanos) { return unix_nanos / 1'000'000'000; }
// The run clock's time now in whole Unix seconds.
int64_t UnixSecondsNow(const output::StreamerView& rt);

struct LogEvent {
  std::string message;
  int64_t timestamp = 0;  // Unix seconds
  std::map<std::string, std::string> attrs;
};
// A text observation as a log event: its text, its time (`now` when its time falls in the
// first second of the epoch, as a missing one does) and its EventAttributes of kind "log"
// within `limits`. Fails as LimitAttributes does.
Result<LogEvent> LogEventOf(const output::CustomTemplates& templates,
                            const model::ObservationGroup& g, const model::Observation& o,
                            int64_t now, const output::StreamerView& rt, std::string_view config_id,
                            const AttributeLimits& limits, runtime::Logger& logger);

struct MetricEvent {
  double value = 0;
  int64_t timestamp = 0;  // Unix seconds
  std::map<std::string, std::string> attrs;
};
// A number observation as a metric event: its value, its time and its EventAttributes of kind
// "metric" with `common` over them, within `limits`. Fails as LimitAttributes does.
Result<MetricEvent> MetricEventOf(const output::CustomTemplates& templates,
                                  const model::ObservationGroup& g, const model::Observation& o,
                                  const std::map<std::string, std::string>& common,
                                  const output::StreamerView& rt, std::string_view config_id,
                                  const AttributeLimits& limits, runtime::Logger& logger);

// What a destination's events are made with.
struct EventSource {
  const model::Features& features;
  const output::CustomTemplates& templates;
  const output::StreamerView& rt;
  std::string_view config_id;
  // Set over every metric event's attributes.
  const std::map<std::string, std::string>& common;
  AttributeLimits limits;
};

// The events of a batch in its order: `log` for each text observation that CanSendAsMessage
// lets out (its time `now` on the run's clock when it has none), `metric` for each number
// observation that CanSendAsMetric lets out. A number without a JSON form (infinite, NaN) is
// left out and counted in `non_finite`; an event whose attributes break the limits is left
// out and its error appended to `errs`. Groups without attributes and null observations are
// passed over.
void ForEachEvent(
    const model::Observations& batch, const EventSource& src, std::atomic<int64_t>& non_finite,
    multierr::Error& errs,
    const std::function<void(const model::ObservationGroup&, LogEvent)>& log,
    const std::function<void(const model::ObservationGroup&, MetricEvent)>& metric);

}  // namespace fq::destinations::frame
