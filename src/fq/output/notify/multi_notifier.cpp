/*
 * Hands each alert to the workflow's notifiers in order, then saves a record of it and emits an
 * event unless it was suppressed throughout. With no notifiers, a suppressor created in New makes
 * that decision instead, so exactly one of the two sources drives Notify. The record is built from
 * the same object list the notifiers saw, after its timestamp has been normalised. Stop ends the
 * notifiers, the gauges and the suppressor together.
 */
#include "fq/output/notify/multi_notifier.h"

#include <chrono>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/model/event.h"
#include "fq/model/source_tags.h"

namespace fq::output::notify {
namespace {

// Reads `n` decimal digits from `at`, so "07" gives 7, and a sign or space gives nothing. The
// range must lie inside `text`, as there is no bounds check; ParseAlertTimestamp checks the length
// first.
std::optional<int> Digits(std::string_view text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::string TagOr(const std::map<std::string, std::string>& tags, const std::string& key) {
  auto it = tags.find(key);
  return it == tags.end() ? std::string() : it->second;
}

}  // namespace

std::optional<int64_t> ParseAlertTimestamp(std::string_view t) {
  // The length test comes first and short-circuits, which keeps the fixed indexes after it in
  // range. Other fraction lengths and numeric offsets such as "+00:00" are refused.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z') {
    return std::nullopt;
  }
  auto y = Digits(t, 0, 4), mo = Digits(t, 5, 2), d = Digits(t, 8, 2), h = Digits(t, 11, 2),
       mi = Digits(t, 14, 2), s = Digits(t, 17, 2), ms = Digits(t, 20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*mo),
                                        std::chrono::day(*d)};
  // The digits may still name a day that does not exist, such as 2023-02-29 or month 00; ok()
  // refuses those before the conversion to days.
  if (!ymd.ok()) return std::nullopt;
  const auto day = std::chrono::sys_days(ymd);
  const auto at = day + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
                  std::chrono::seconds(*s) + std::chrono::milliseconds(*ms);
  // "2024-05-01T10:00:00.000Z" is day 19844 plus 36000 s, which gives 1714557600000. Dates before
  // 1970 give negative counts.
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

Result<std::shared_ptr<MultiNotifier>> MultiNotifier::New(
    const IntegrationView& view, std::string_view workflow,
    std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers,
    std::shared_ptr<metrics::R> registry) {
  std::shared_ptr<MultiNotifier> m(new MultiNotifier());
  m->view_ = view;
  m->name_ = Sprintf("MultiNotifier: %s", workflow);
  m->registry_ = std::move(registry);
  const metrics::FixedTagGauges gauges(view.tag);
  for (const auto& n : notifiers) {
    m->gauges_.push_back(
        metrics::BuildGauge(gauges, {Sprintf("agent.workflows.%s.notifiers.%s", workflow,
                                             n ? n->Name() : std::string("nil"))})
            .Build());
  }
  if (m->registry_) m->registry_->Register(m->gauges_);
  if (notifiers.empty()) {
    model::SuppressionMode mode = model::SuppressionMode::kLocal;
    // Any text other than exactly "global" leaves the mode local.
    if (view.suppression_mode == "global") {
      view.Logger().Debug(
          "Fernquill alert suppression mode will be global because FQ_SUPPRESSION_MODE=global");
      mode = model::SuppressionMode::kGlobal;
    }
    Duration window = kMultiNotifierWindow;
    if (!view.default_suppression_window.empty()) {
      auto parsed = ParseDuration(view.default_suppression_window);
      if (!parsed) {
        // The gauges are already registered at this point and the new object is about to be
        // dropped, so they are taken out again.
        if (m->registry_) m->registry_->Deregister(m->gauges_);
        return Errorf("failed to parse FQ_DEFAULT_SUPPRESSION_WINDOW=%q, err: %v",
                      view.default_suppression_window, parsed.error());
      }
      // A window that parses to zero does not turn suppression off: Suppressor::New replaces it
      // with the model's default window.
      window = *parsed;
    }
    auto suppressor = Suppressor::New(view, window, mode);
    if (!suppressor) return std::unexpected(suppressor.error());
    m->suppressor_ = std::move(*suppressor);
  }
  m->notifiers_ = std::move(notifiers);
  view.Logger().Debug("%s created with %d notifiers", m->name_, m->notifiers_.size());
  return m;
}

model::NotifyResult MultiNotifier::Notify(const model::ObservationAttributes& attributes,
                                          const std::vector<model::NotifyObject>& given,
                                          std::string_view title) {
  runtime::Logger& log = view_.Logger();
  // The current time stands in when there is no readable "Timestamp". For an unreadable one the
  // record therefore carries the current time while its object shows the zero time.
  int64_t alert_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         view_.GetClock().Now().time_since_epoch())
                         .count();
  // Every notifier and the saved alert see the same list, a "Timestamp" that cannot be read
  // replaced by the zero time.
  std::vector<model::NotifyObject> objects = given;
  for (auto& o : objects) {
    if (o.Key != "Timestamp") continue;
    if (auto ms = ParseAlertTimestamp(o.Value)) {
      alert_ms = *ms;
    } else {
      o.Value = std::string(kZeroAlertTimestamp);
    }
    // Only the first "Timestamp" is read or replaced; later duplicates pass through unchanged.
    break;
  }

  multierr::Error errors;
  bool suppressed = false;
  bool save = false;
  for (const auto& n : notifiers_) {
    model::NotifyResult r = n->Notify(attributes, objects, title);
    // An error does not end the loop, so the remaining notifiers still get the alert and the
    // errors are returned together.
    errors.Append(r.Error);
    if (log.TraceOn()) {
      std::string shown;
      for (const auto& o : objects) {
        if (!shown.empty()) shown.push_back(' ');
        shown += Sprintf("{%s %s}", o.Key, o.Value);
      }
      log.Trace("Notifier %s is called with [%s]. wasSuppressed: %v", n->Name(), shown,
                r.WasSuppressed);
    }
    // The two flags are not opposites. If one notifier suppresses the alert and another does not,
    // both become true: the caller is told of a suppression and the alert is still saved. Only
    // when all suppress it is nothing saved.
    suppressed = suppressed || r.WasSuppressed;
    save = save || !r.WasSuppressed;
  }
  if (notifiers_.empty() && suppressor_) {
    suppressed = suppressor_->WasSuppressed(attributes);
    // The rule is marked before the save below, so a failed save does not let the next repeat
    // through.
    if (!suppressed) suppressor_->Suppress(attributes);
    save = !suppressed;
  }

  if (save) {
    // Without a record there is neither a save nor an event. The save must come first because the
    // event moves the record away. A failed save is only logged: it does not reach the returned
    // error, and the event is still emitted.
    if (auto record = AlertRecordOf(attributes, objects, title, alert_ms)) {
      if (view_.alert_pusher) {
        if (auto saved = view_.alert_pusher->SaveAlert(*record, attributes); !saved) {
          log.Warn("Failed to save triggered alert to fernquill backend, err: %v", saved.error());
        }
      }
      if (view_.event_manager) {
        view_.event_manager->Emit(model::EventData{.Type = std::string(model::kAlertTriggeredEvent),
                                                   .Scope = "",
                                                   .Payload = model::Payload(std::move(*record)),
                                                   .SyncMode = false,
                                                   .Ordered = false});
      }
    }
  }
  model::NotifyResult out;
  out.WasSuppressed = suppressed;
  out.Error = errors.ErrorOrNil();
  return out;
}

std::optional<model::AlertRecord> MultiNotifier::AlertRecordOf(
    const model::ObservationAttributes& attributes, const std::vector<model::NotifyObject>& objects,
    std::string_view title, int64_t alert_ms) const {
  std::string fqac, threshold_type, threshold_description;
  double current = 0, threshold = 0;
  // When a key occurs twice the later value wins. Numbers that do not parse are ignored, so a
  // value that was never readable stays 0.
  for (const auto& o : objects) {
    if (o.Key == "FQAC") {
      fqac = o.Value;
    } else if (o.Key == "CurrentValue") {
      if (auto v = number::ParseFloat(o.Value)) current = *v;
    } else if (o.Key == "ThresholdValue") {
      if (auto v = number::ParseFloat(o.Value)) threshold = *v;
    } else if (o.Key == "ThresholdType") {
      threshold_type = o.Value;
    } else if (o.Key == "ThresholdDescription") {
      threshold_description = o.Value;
    }
  }
  // An empty "FQAC" value counts the same as a missing one.
  if (fqac.empty()) {
    view_.Logger().Warn("Notify object doesn't have FQAC. Skipping saving alert");
    return std::nullopt;
  }
  model::AlertRecord r;
  r.FQAC = fqac;
  r.Timestamp = alert_ms;
  r.ConfigID = view_.config_id;
  r.OrgID = view_.org_id;
  r.Tag = view_.tag;
  r.Host = view_.Host();
  r.MetricName = attributes.Name;
  r.SourceType = attributes.SourceType;
  r.SourceName = attributes.SourceName;
  // Missing tags become empty strings here and below, not errors.
  r.LogicalSourceName = TagOr(attributes.CustomTags, "logicalSource");
  r.StatType = attributes.StatType;
  r.Title = std::string(title);
  r.App = TagOr(attributes.CustomTags, "app");
  r.Environment = TagOr(attributes.CustomTags, "environment");
  r.Region = TagOr(attributes.CustomTags, "region");
  r.CustomSourceTags = model::MapToSourceTags(attributes.SourceType, &attributes.CustomTags);
  r.CustomTags = attributes.CustomTags;
  r.ThresholdDescription = threshold_description;
  r.ThresholdType = threshold_type;
  r.ThresholdValue = threshold;
  r.CurrentValue = current;
  r.CaptureFlushMode = view_.capture_flush_mode;
  r.CaptureSize = view_.capture_size;
  r.CaptureBytesize = view_.capture_byte_size;
  if (view_.capture_duration) r.CaptureDuration = FormatDuration(*view_.capture_duration);
  return r;
}

Result<void> MultiNotifier::Stop(const Context& deadline) {
  multierr::Error errors;
  // Each notifier is stopped even if an earlier one fails; the failures are collected for the
  // result.
  for (const auto& n : notifiers_) errors.Append(n->Stop(deadline));
  // The exchange leaves gauges_ empty, so a second Stop does not deregister them again.
  if (registry_ && !gauges_.empty()) registry_->Deregister(std::exchange(gauges_, {}));
  if (suppressor_) suppressor_->Stop();
  return errors.AsResult();
}

}  // namespace fq::output::notify
