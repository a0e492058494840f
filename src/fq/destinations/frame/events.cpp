/*
 * Turns a batch of observations into log and metric events and hands them, one by one and in batch
 * order, to the caller's two callbacks. ForEachEvent chooses the kind by the run's features, and
 * LogEventOf or MetricEventOf builds the event and checks its attributes. A failure costs one
 * observation: its error is collected and the walk goes on.
 */
#include "fq/destinations/frame/events.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace fq::destinations::frame {

int64_t UnixSecondsNow(const output::StreamerView& rt) {
  return std::chrono::duration_cast<std::chrono::seconds>(rt.clock->Now().time_since_epoch())
      .count();
}

Result<LogEvent> LogEventOf(const output::CustomTemplates& templates,
                            const model::ObservationGroup& g, const model::Observation& o,
                            int64_t now, const output::StreamerView& rt, std::string_view config_id,
                            const AttributeLimits& limits, runtime::Logger& logger) {
  LogEvent e;
  // The text must be present; ForEachEvent makes sure through CanSendAsMessage.
  e.message = *o.StringValue;
  // The division drops the fraction: 1'500'000'000 ns gives 1, while 999'999'999 ns gives 0 and so
  // takes `now`.
  e.timestamp = UnixSeconds(o.Timestamp);
  if (e.timestamp == 0) e.timestamp = now;
  e.attrs = EventAttributes(templates, g, o, "log", rt, config_id);
  if (auto c = LimitAttributes(e.attrs, "log", limits, logger); !c) {
    return std::unexpected(c.error());
  }
  return e;
}

Result<MetricEvent> MetricEventOf(const output::CustomTemplates& templates,
                                  const model::ObservationGroup& g, const model::Observation& o,
                                  const std::map<std::string, std::string>& common,
                                  const output::StreamerView& rt, std::string_view config_id,
                                  const AttributeLimits& limits, runtime::Logger& logger) {
  MetricEvent e;
  e.value = *o.FloatValue;
  e.timestamp = UnixSeconds(o.Timestamp);
  e.attrs = EventAttributes(templates, g, o, "metric", rt, config_id);
  // Set before the limits are checked, so the common attributes count towards them, and they
  // replace even "source" or "integration".
  for (const auto& [k, v] : common) e.attrs[k] = v;
  if (auto c = LimitAttributes(e.attrs, "metric", limits, logger); !c) {
    return std::unexpected(c.error());
  }
  return e;
}

void ForEachEvent(
    const model::Observations& batch, const EventSource& src, std::atomic<int64_t>& non_finite,
    multierr::Error& errs,
    const std::function<void(const model::ObservationGroup&, LogEvent)>& log,
    const std::function<void(const model::ObservationGroup&, MetricEvent)>& metric) {
  // Read once, so all events of the batch that lack a time share the same one.
  const int64_t now = UnixSecondsNow(src.rt);
  auto& logger = *src.rt.logger;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      // Text is tried first: an observation with both text and a number goes out as a log event if
      // its data set is enabled, and otherwise may still go as a metric.
      if (CanSendAsMessage(src.features, o, g->Attributes->LogType)) {
        auto e = LogEventOf(src.templates, *g, o, now, src.rt, src.config_id, src.limits, logger);
        if (!e) {
          errs.Append(e.error());
          continue;
        }
        log(*g, std::move(*e));
      } else if (CanSendAsMetric(src.features, o, g->Attributes->Name)) {
        if (!std::isfinite(*o.FloatValue)) {
          // JSON has no form for it: this observation alone stays behind.
          non_finite.fetch_add(1);
          continue;
        }
        auto e = MetricEventOf(src.templates, *g, o, src.common, src.rt, src.config_id,
                               src.limits, logger);
        if (!e) {
          errs.Append(e.error());
          continue;
        }
        metric(*g, std::move(*e));
      }
    }
  }
}

}  // namespace fq::destinations::frame
