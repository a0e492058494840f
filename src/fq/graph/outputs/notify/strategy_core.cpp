#include "fq/graph/outputs/notify/strategy_core.h"

#include "fq/base/format.h"
#include "fq/stores/url.h"

namespace fq::graph::outputs::notify {

Result<std::unique_ptr<StrategyCore>> StrategyCore::New(const NotifyStrategyView& view,
                                                        BaseNotifierStrategy base,
                                                        CoreNames names) {
  std::unique_ptr<StrategyCore> c(new StrategyCore());
  c->view_ = view;
  c->base_ = std::move(base);
  c->names_ = names;
  const metrics::FixedTagGauges tag(view.tag);
  auto build = [&](const char* what, metrics::RateType rate) {
    return metrics::BuildCounter(tag, {what, "count"}).WithRate(rate).WithClock(view.GetClock()).Build();
  };
  auto errors = build("error", metrics::kTenMinutes);
  auto processed = build("processed", metrics::kOneHour);
  auto suppressed = build("suppressed", metrics::kOneHour);
  auto hits = build("hit", metrics::kOneHour);
  for (auto* r : {&errors, &processed, &suppressed, &hits}) {
    if (!*r) return std::unexpected(r->error());
  }
  c->errors_ = *errors;
  c->processed_ = *processed;
  c->suppressed_ = *suppressed;
  c->hits_ = *hits;
  return c;
}

StrategyCore::~StrategyCore() {
  for (const auto& c : {errors_, processed_, suppressed_, hits_}) {
    if (c) c->Stop();
  }
}

std::unique_ptr<item::AlertItem> StrategyCore::AlertOf(item::Item& item) const {
  if (!view_.item_factory) return nullptr;
  auto alert = view_.item_factory->NewAlertItem(item);
  if (!alert) return nullptr;
  return std::move(*alert);
}

void StrategyCore::Send(WebNotifier& web, const item::AlertItem& alert, Result<std::string> body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        bool legacy) {
  runtime::Logger& log = view_.Logger();
  if (!body) {
    RecordError(body.error());
    if (log.TraceOn()) {
      log.Trace(legacy ? "Failed to get legacy payload for item: %v, err: %v"
                       : "Failed to get payload for item: %v, err: %v",
                Value(*alert.GetData()), body.error());
    }
  } else if (!stores::ParseURL(web.Client().Endpoint(), "")) {
    // The cause leaves the endpoint out: a webhook's path is its credential.
    const Error err("the endpoint is not an absolute http or https URL with a host");
    RecordError(err);
    if (log.TraceOn()) {
      log.Trace("Failed to create request for item: %v, payload is: %s, err: %v",
                Value(*alert.GetData()), *body, err);
    }
  } else {
    log.Trace("%s created %s payload: %s", base_.name, names_.kind, *body);
    net::Request request = web.Client().NewPost(std::move(*body));
    for (const auto& [name, value] : headers) request.header.Add(name, value);
    model::NotifyResult r = web.Notify(alert, std::move(request));
    if (r.Error) {
      RecordError(*r.Error);
      if (log.TraceOn()) {
        log.Trace("Failed to notify item: %v, err: %v", Value(*alert.GetData()), *r.Error);
      }
    } else if (r.WasSuppressed) {
      if (log.TraceOn()) log.Trace("Item: %v was suppressed", Value(*alert.GetData()));
      suppressed_->Add(1);
    } else {
      hits_->Add(1);
    }
  }
  processed_->Add(1);
}

void StrategyCore::RecordError(const Error& err) {
  last_err_.Store(err);
  errors_->Add(1);
  if (errors_->Get() < kLoggedErrorsPerTenMinutes) {
    view_.Logger().Error(names_.error_line, base_.name, err);
  }
}

Result<void> StrategyCore::Start(Strategy& self, bool require_name) {
  if (require_name && base_.IntegrationName.empty()) return Errorf("integration name is empty");
  running_.store(true);
  view_.HealthManager()->Register(base_.name, std::make_shared<StrategyReporter>(self));
  if (!base_.IntegrationName.empty()) view_.Logger().Debug("%s is started", base_.name);
  return Ok();
}

void StrategyCore::Stop() {
  running_.store(false);
  view_.HealthManager()->Deregister(base_.name);
  view_.Logger().Debug("%s is stopped", base_.name);
}

void StrategyCore::StopErrorCounter() { errors_->Stop(); }

fq::Health StrategyCore::Health() const {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value(names_.component);
  auto err = last_err_.Load();
  h.Metrics["last_error"] = Value(err ? err->message() : std::string());
  for (const auto& c : {errors_, processed_, suppressed_, hits_}) {
    h.Metrics[c->Label()] = Value(c->Get());
  }
  if (!base_.IntegrationName.empty()) h.Metrics["integration_name"] = Value(base_.IntegrationName);
  return h;
}

}  // namespace fq::graph::outputs::notify
