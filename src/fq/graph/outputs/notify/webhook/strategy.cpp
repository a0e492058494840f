#include "fq/graph/outputs/notify/webhook/strategy.h"

#include "fq/base/format.h"
#include "fq/net/http.h"
#include "fq/output/templates.h"

namespace fq::graph::outputs::notify::webhook {

Result<std::shared_ptr<NotifyStrategy>> NotifyStrategy::New(
    const NotifyStrategyView& view, const std::string& node_name, std::string endpoint,
    const std::map<std::string, std::string>& headers, const std::string& payload,
    const std::vector<Option>& options) {
  auto core = StrategyCore::New(
      view, NewStrategy(view, Sprintf("webhook-%s", node_name), node_name, "Webhook"),
      {"webhook", "webhook_notify_strategy", "Error in webhook notifier: %s, err: %v"});
  if (!core) return std::unexpected(core.error());
  std::shared_ptr<NotifyStrategy> s(new NotifyStrategy());
  s->core_ = std::move(*core);
  for (const auto& [name, value] : headers) {
    s->headers_.emplace_back(net::CanonicalHeaderKey(name), value);
  }
  for (const auto& option : options) {
    if (auto ok = option(*s); !ok) return std::unexpected(ok.error());
  }
  auto parsed = output::ParseTemplate(payload);
  if (!parsed) return std::unexpected(parsed.error());
  s->payload_ = std::move(*parsed);
  auto suppressor = Suppressor::New(view, kWindow, model::SuppressionMode::kLocal);
  if (!suppressor) return std::unexpected(suppressor.error());
  s->web_ = std::make_unique<WebNotifier>(NewStrategyClient(view, "webhook", std::move(endpoint)),
                                          std::move(*suppressor));
  return s;
}

Result<std::string> NotifyStrategy::Body(const item::AlertItem& alert) const {
  const ValueMap* data = alert.GetData();
  const Value dot = Value::Map(ValueMap{{"item", data ? Value(*data) : Value()}});
  auto body = payload_->Execute(dot);
  if (!body) return Errorf("failed to execute payload template: %s", body.error().message());
  if (core_->Logger().TraceOn()) core_->Logger().Trace("%s payload: %s", Name(), *body);
  return body;
}

void NotifyStrategy::Notify(item::Item& item) {
  auto alert = core_->AlertOf(item);
  if (!alert) return;
  core_->Send(*web_, *alert, Body(*alert), headers_);
}

Result<void> NotifyStrategy::Start(const Context&) { return core_->Start(*this, true); }

Result<void> NotifyStrategy::Stop(const Context&) {
  core_->Stop();
  return Ok();
}

}  // namespace fq::graph::outputs::notify::webhook
