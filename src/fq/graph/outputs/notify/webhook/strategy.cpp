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
  // Each task keeps its dot ({"item": ...}) and its text buffer: only the item's data is put
  // in per body, and the text is copied out once at its final size.
  thread_local Value dot = Value::Map(ValueMap{{"item", Value()}});
  thread_local std::string text;
  const ValueMap* data = alert.GetData();
  Value& item = (*dot.MutableMap())["item"];
  item = data ? Value(*data) : Value();
  text.clear();
  auto rendered = payload_->Execute(text, dot);
  item = Value();  // the item's data is not kept past its body
  if (!rendered) {
    return Errorf("failed to execute payload template: %s", rendered.error().message());
  }
  if (core_->Logger().TraceOn()) core_->Logger().Trace("%s payload: %s", Name(), text);
  return std::string(text);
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
