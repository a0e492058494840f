/*
 * Decides whether an alert repeats one of the same rule within a window. WasSuppressed looks for a
 * local mark under the rule's ID and, in global mode only, asks the backend when there is none; a
 * backend hit becomes a local mark, so later alerts are answered without a query. A false answer
 * sets no mark: the caller calls Suppress for that.
 */
#include "fq/output/notify/suppressor.h"

#include <algorithm>

#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace fq::output::notify {

Result<std::unique_ptr<Suppressor>> Suppressor::New(const IntegrationView& view, Duration window,
                                                    model::SuppressionMode mode) {
  // Replaced before the marks are made, because their lifetime and sweep interval derive from the
  // window.
  if (window == Duration::zero()) window = model::kDefaultSuppressionWindow;
  auto marks = Marks::New(window, view.GetClock());
  if (!marks) return std::unexpected(marks.error());
  view.Logger().Debug("Created Suppressor with suppression window %v, cleanupInterval: %v", window,
                      Marks::SweepInterval(window));
  return std::unique_ptr<Suppressor>(new Suppressor(view, window, mode, std::move(*marks)));
}

Suppressor::Suppressor(const IntegrationView& view, Duration window, model::SuppressionMode mode,
                       std::unique_ptr<Marks> marks)
    : view_(view), window_(window), mode_(mode), marks_(std::move(marks)) {}

void Suppressor::Stop() { marks_->Stop(); }

void Suppressor::Suppress(const model::ObservationAttributes& attributes) {
  marks_->Mark(attributes.RuleID());
}

bool Suppressor::WasSuppressed(const model::ObservationAttributes& attributes) {
  const std::string key = attributes.RuleID();
  const bool present = marks_->Has(key);
  if (present || mode_ != model::SuppressionMode::kGlobal) {
    view_.Logger().Trace("WasSuppressed is returning: %v", present);
    return present;
  }
  return AskBackend(attributes, key);
}

bool Suppressor::AskBackend(const model::ObservationAttributes& attributes,
                            const std::string& key) {
  runtime::Logger& log = view_.Logger();
  // Without a client, as after a failed query, the answer is false: a repeated alert is preferred
  // to a lost one.
  if (!view_.admin_client) {
    log.Warn(
        "Alerts API returned error while fetching related alerts so global suppression will not "
        "be honored, err: %v",
        "no backend client");
    return false;
  }
  auto [ctx, cancel] = WithTimeout(Background(view_.GetClock()), kGlobalQueryTimeout);
  auto alerts =
      view_.admin_client->GetSimilarAlerts(ctx, window_, attributes.Name, attributes.SourceName,
                                           attributes.SourceType, attributes.CustomTags);
  cancel();
  if (!alerts) {
    log.Warn(
        "Alerts API returned error while fetching related alerts so global suppression will not "
        "be honored, err: %v",
        alerts.error());
    return false;
  }
  if (alerts->empty()) {
    log.Trace("Suppressor found 0 alerts. Returning suppressed: false");
    return false;
  }
  log.Trace("Found a similar alert in the backend so suppressing this alert. observation: %#v",
            attributes);
  // The newest alert decides, whatever order the backend returns them in.
  int64_t latest_ms = 0;
  for (const auto& a : *alerts) latest_ms = std::max(latest_ms, a.Timestamp);
  // Alert records carry Unix milliseconds.
  const WallTime last{std::chrono::milliseconds(latest_ms)};
  // With a 30 min window, a last alert at 10:00 and the time now 10:10, 20 min remain. Marking for
  // the whole window would stretch the suppression to 10:40 instead of 10:30.
  const Duration remaining =
      std::chrono::duration_cast<Duration>(last + window_ - view_.GetClock().Now());
  log.Trace(
      "Suppressing %s locally for next %v duration because last similar alert occurred at %v and "
      "window is %v",
      key, remaining, codec::FormatTime(last), window_);
  marks_->Mark(key, remaining);
  return true;
}

}  // namespace fq::output::notify
