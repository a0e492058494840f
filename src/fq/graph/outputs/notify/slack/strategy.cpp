/*
 * Builds Slack posts for alert items and has them sent. New assembles the strategy; Notify asks
 * the core for the item's alert, makes a body in one of two forms and hands it to the core to send
 * through web_; Stop shuts web_ before the core. The legacy flag picks the form and also goes
 * along to Send.
 */
#include "fq/graph/outputs/notify/slack/strategy.h"

#include "fq/base/format.h"
#include "fq/graph/outputs/notify/alert_lines.h"

namespace fq::graph::outputs::notify::slack {

Option WithLegacyFormatting() {
  return [](NotifyStrategy& s) -> Result<void> {
    s.SetLegacy(true);
    return Ok();
  };
}

Result<std::shared_ptr<NotifyStrategy>> NotifyStrategy::New(
    const NotifyStrategyView& view, const std::string& node_name,
    const model::TriggerNotificationDef& def, const std::vector<Option>& options) {
  auto core = StrategyCore::New(
      view, NewStrategy(view, Sprintf("slack-%s", node_name), node_name, "Slack"),
      {"slack", "slack_notify_strategy", "Error in slack notifier: %s, err: %v"});
  if (!core) return std::unexpected(core.error());
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<NotifyStrategy> s(new NotifyStrategy());
  s->core_ = std::move(*core);
  s->def_ = def;
  // Options run once core_ and def_ are in place, and the first one to fail ends the construction.
  for (const auto& option : options) {
    if (auto ok = option(*s); !ok) return std::unexpected(ok.error());
  }
  // Parsed in the default form too, so content that does not parse stops the node even where
  // DefaultBody would not read it.
  auto content = output::notify::ParseNotifyContent(def, true);
  if (!content) return std::unexpected(content.error());
  s->content_ = std::move(*content);
  auto suppressor = Suppressor::New(view, def.SuppressionWindow, model::SuppressionMode::kLocal);
  if (!suppressor) return std::unexpected(suppressor.error());
  s->web_ = std::make_unique<WebNotifier>(NewStrategyClient(view, "slack", def.Endpoint),
                                          std::move(*suppressor));
  return s;
}

void NotifyStrategy::Notify(item::Item& item) {
  auto alert = core_->AlertOf(item);
  if (!alert) return;
  // Body's result is not checked here: a failed body reaches Send as the error in its Result.
  core_->Send(*web_, *alert, Body(*alert), {{"Content-Type", "application/json"}}, legacy_);
}

Result<std::string> NotifyStrategy::Body(const item::AlertItem& alert) const {
  return legacy_ ? LegacyBody(alert) : DefaultBody(alert);
}

Result<std::string> NotifyStrategy::DefaultBody(const item::AlertItem& alert) const {
  // Made on the first call and shared by every Slack strategy, as it holds just the escaped fixed
  // texts. The title CPU high and host web-1 come out as *CPU high* and a line *Host*: web-1.
  static const DefaultAlertMessage kMessage("*", "\n");
  std::string body = kMessage.Body(output::notify::SlackBodyPieces(), alert);
  core_->Logger().Trace("Slack payload body to be sent: %s", body);
  return body;
}

Result<std::string> NotifyStrategy::LegacyBody(const item::AlertItem& alert) const {
  runtime::Logger& log = core_->Logger();
  model::TriggerCustomTemplateData data = TemplateData(alert, core_->View().GetClock());
  // Taken before the title is rendered, so the title, field and payload templates see the original
  // title.
  const Value value = data.ToTemplateValue();
  const std::string title = output::notify::RenderTitle(content_, value, data.Title, log);
  std::vector<std::string> lines;
  if (!def_.DisableDefaultFields) {
    lines.push_back(Sprintf("*Tag* %s", alert.GetTag()));
    lines.push_back(Sprintf("*Host* %s", alert.GetHost()));
    lines.push_back(Sprintf("*Metrics* %s", data.MetricName));
    lines.push_back(Sprintf("*Source Type* %s", data.SourceType));
    lines.push_back(Sprintf("*FQAC* %s", data.FQAC));
  }
  output::notify::AppendRenderedLines(lines, content_.fields, value, "*%s* %s", log);
  output::notify::AppendRenderedLines(lines, content_.payload, value, "*%s* %s", log);
  // From here data carries the rendered title and the joined lines, which the advanced template
  // below gets through a second ToTemplateValue.
  data.Title = title;
  data.Message = output::notify::JoinLines(lines, "\n");
  if (log.TraceOn()) log.Trace("Slack templData is: %v", data.ToTemplateValue());
  if (!content_.advanced) {
    std::string body = output::notify::SlackBody(Sprintf("*%s*", data.Title), data.Message);
    log.Trace("Slack payload body to be sent: %s", body);
    return body;
  }
  auto body = content_.advanced->Execute(data.ToTemplateValue());
  if (!body) return Errorf("failed to apply advanced template, err: %v", body.error());
  log.Trace("Slack advanced payload body to be sent: %s", *body);
  return body;
}

Result<void> NotifyStrategy::Start(const Context&) { return core_->Start(*this, false); }

Result<void> NotifyStrategy::Stop(const Context& deadline) {
  (void)web_->Stop(deadline);
  // A strategy that was never started skips this part, but its web notifier has been stopped above
  // all the same.
  if (core_->Running()) {
    core_->Logger().Debug("%s is stopping", Name());
    core_->Stop();
    core_->StopErrorCounter();
  }
  return Ok();
}

}  // namespace fq::graph::outputs::notify::slack
