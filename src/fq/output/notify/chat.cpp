#include "fq/output/notify/chat.h"

#include "fq/base/format.h"

namespace fq::output::notify {

const ChatStyle& SlackStyle() {
  static const ChatStyle kStyle{"SlackNotifier", "slack", "*%s* %s", "*%s* %s", "\n", true};
  return kStyle;
}

const ChatStyle& TeamsStyle() {
  static const ChatStyle kStyle{"MicrosoftTeamsNotifier", "teams", "**%s** %s", "*%s* %s", "\n\r",
                                false};
  return kStyle;
}

Result<std::shared_ptr<ChatNotifier>> ChatNotifier::New(const IntegrationView& view,
                                                        const model::TriggerNotificationDef& def,
                                                        const ChatStyle& style) {
  auto web = WebNotifier::New(view, style.kind, def);
  if (!web) return std::unexpected(web.error());
  auto content = ParseNotifyContent(def, true);
  if (!content) {
    if (auto stopped = web->End(); !stopped) {
      view.Logger().Debug(style.slack ? "Slack notifier stop failure: %v"
                                      : "Microsoft Teams notifier stop failure: %v",
                          stopped.error());
    }
    return std::unexpected(content.error());
  }
  return std::shared_ptr<ChatNotifier>(
      new ChatNotifier(style, def, std::move(*web), std::move(*content)));
}

Result<std::string> ChatNotifier::Body(const model::ObservationAttributes& attributes,
                                       const std::vector<model::NotifyObject>& objects,
                                       std::string_view title) const {
  runtime::Logger& log = web_.Logger();
  model::TriggerCustomTemplateData data = web_.TemplateData(attributes, objects);
  const Value value = data.ToTemplateValue();
  std::string shown_title = RenderTitle(content_, value, title, log);

  std::vector<std::string> lines;
  if (!def_.DisableDefaultFields) {
    lines.push_back(Sprintf(style_->field_format, "Tag", web_.Tag()));
    lines.push_back(Sprintf(style_->field_format, "Host", web_.Host()));
    lines.push_back(Sprintf(style_->field_format, "Metric", data.MetricName));
    lines.push_back(Sprintf(style_->field_format, data.SourceType, data.Source));
    for (const auto& o : objects) {
      if (o.Key == "FQAC") lines.push_back(Sprintf(style_->field_format, o.Key, o.Value));
    }
  }
  AppendRenderedLines(lines, content_.fields, value, style_->field_format, log);
  AppendRenderedLines(lines, content_.payload, value, style_->payload_format, log);

  data.Title = shown_title;
  data.Message = JoinLines(lines, style_->separator);
  if (style_->slack && log.TraceOn()) log.Trace("Slack templData is: %v", data.ToTemplateValue());
  if (content_.advanced) {
    auto body = content_.advanced->Execute(data.ToTemplateValue());
    if (!body) return Errorf("failed to apply advanced template, err: %v", body.error());
    if (style_->slack) log.Trace("Slack advanced payload body to be sent: %s", *body);
    return body;
  }
  if (style_->slack) {
    std::string body = SlackBody(Sprintf("*%s*", data.Title), data.Message);
    log.Trace("Slack payload body to be sent: %s", body);
    return body;
  }
  return TeamsCard(Sprintf("**%s**", data.Title), data.Message, false);
}

model::NotifyResult ChatNotifier::Notify(const model::ObservationAttributes& attributes,
                                         const std::vector<model::NotifyObject>& objects,
                                         std::string_view title) {
  auto body = Body(attributes, objects, title);
  if (!body) return {.Error = body.error(), .WasSuppressed = false};
  net::Request request = web_.Client().NewPost(std::move(*body));
  request.header.Set("Content-Type", "application/json");
  return web_.Notify(attributes, std::move(request));
}

Result<void> ChatNotifier::Stop(const Context& deadline) { return web_.Stop(deadline); }

Result<std::shared_ptr<model::StoppableNotifier>> NewSlackNotifier(
    const IntegrationView& view, const model::TriggerNotificationDef& def) {
  auto n = ChatNotifier::New(view, def, SlackStyle());
  if (!n) return std::unexpected(n.error());
  return std::shared_ptr<model::StoppableNotifier>(std::move(*n));
}

Result<std::shared_ptr<model::StoppableNotifier>> NewTeamsNotifier(
    const IntegrationView& view, const model::TriggerNotificationDef& def) {
  auto n = ChatNotifier::New(view, def, TeamsStyle());
  if (!n) return std::unexpected(n.error());
  return std::shared_ptr<model::StoppableNotifier>(std::move(*n));
}

}  // namespace fq::output::notify
