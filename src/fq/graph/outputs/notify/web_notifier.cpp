#include "fq/graph/outputs/notify/web_notifier.h"

#include "fq/base/format.h"
#include "fq/output/config_id.h"

namespace fq::graph::outputs::notify {
namespace {

std::string TextAt(const ValueMap* m, std::string_view key) {
  if (m == nullptr) return {};
  const Value* v = m->Find(key);
  if (v == nullptr) return {};
  auto text = v->AsText();
  return text ? std::string(*text) : std::string();
}

}  // namespace

std::string SuppressionKey(const item::AlertItem& alert) {
  std::string_view metric = alert.GetMetricName();
  return Sprintf("%s|%s", alert.GetSourceName(), metric.substr(0, metric.find('.')));
}

Result<std::unique_ptr<Suppressor>> Suppressor::New(const NotifyStrategyView& view,
                                                    Duration window,
                                                    model::SuppressionMode mode) {
  if (mode == model::SuppressionMode::kGlobal) {
    return Errorf("global suppression is not supported for agent v1");
  }
  if (window == Duration::zero()) window = model::kDefaultSuppressionWindow;
  auto marks = output::notify::Marks::New(window, view.GetClock());
  if (!marks) return std::unexpected(marks.error());
  view.Logger().Debug("Created Suppressor with suppression window %v, cleanupInterval: %v", window,
                      output::notify::Marks::SweepInterval(window));
  return std::unique_ptr<Suppressor>(new Suppressor(view, window, std::move(*marks)));
}

void Suppressor::Suppress(const item::AlertItem& alert) { marks_->Mark(SuppressionKey(alert)); }

bool Suppressor::WasSuppressed(const item::AlertItem& alert) {
  const bool found = marks_->Has(SuppressionKey(alert));
  if (found && logger_) logger_->Trace("WasSuppressed is returning: %v", true);
  return found;
}

void Suppressor::Stop() { marks_->Stop(); }

model::NotifyResult WebNotifier::Notify(const item::AlertItem& alert, net::Request request) {
  if (suppressor_->WasSuppressed(alert)) return {.Error = std::nullopt, .WasSuppressed = true};
  auto err = client_->Post(std::move(request));
  suppressor_->Suppress(alert);
  return {.Error = std::move(err), .WasSuppressed = false};
}

Result<void> WebNotifier::Stop(const Context&) {
  client_->Stop();
  suppressor_->Stop();
  return Ok();
}

std::shared_ptr<output::notify::NotifyClient> NewStrategyClient(const NotifyStrategyView& view,
                                                                std::string_view kind,
                                                                std::string endpoint) {
  return output::notify::NotifyClient::New(
      kind, std::move(endpoint),
      output::notify::ClientView{view.tag, view.HealthManager(), view.logger, &view.GetClock()});
}

model::TriggerCustomTemplateData TemplateData(const item::AlertItem& alert, Clock& clock) {
  const ValueMap* m = alert.GetInternalAlertMap();
  model::TriggerCustomTemplateData d;
  static_cast<model::CustomSourceTags&>(d) = alert.GetCustomSourceAttributes();
  d.Title = TextAt(m, "title");
  d.Tag = std::string(alert.GetTag());
  d.ConfigID = output::PublicConfigID(alert.GetConfigID());
  d.Host = std::string(alert.GetHost());
  d.FQAC = TextAt(alert.GetFqMap(), "signal_id");
  d.Source = std::string(alert.GetSourceName());
  d.SourceType = std::string(alert.GetSourceType());
  d.MetricName = TextAt(m, "name");
  d.Epoch = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
  d.Timestamp = std::to_string(alert.GetTimestamp());
  d.ThresholdDescription = TextAt(m, "description");
  d.ThresholdValue = TextAt(m, "threshold_value");
  d.ThresholdType = TextAt(m, "threshold_type");
  d.CurrentValue = TextAt(m, "value");
  return d;
}

}  // namespace fq::graph::outputs::notify
