// The Slack and Teams notifiers: an alert becomes a bold title and one line per field, in
// Slack's two mrkdwn sections or in one Teams Adaptive Card, unless an advanced template writes
// the whole body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/notifier.h"
#include "fq/output/notify/content.h"
#include "fq/output/notify/web_notifier.h"

namespace fq::output::notify {

// What tells the two apart.
struct ChatStyle {
  const char* name;            // "SlackNotifier"
  const char* kind;            // the client's first name part
  const char* field_format;    // default and custom-field lines
  const char* payload_format;  // payload lines
  const char* separator;       // between lines
  bool slack;                  // Slack sections (and its trace lines), else a Teams card
};

const ChatStyle& SlackStyle();
const ChatStyle& TeamsStyle();

class ChatNotifier final : public model::StoppableNotifier {
 public:
  static Result<std::shared_ptr<ChatNotifier>> New(const IntegrationView& view,
                                                   const model::TriggerNotificationDef& def,
                                                   const ChatStyle& style);

  std::string Name() const override { return style_->name; }
  model::NotifyResult Notify(const model::ObservationAttributes& attributes,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override;
  Result<void> Stop(const Context& deadline) override;

  // The request body for an alert.
  Result<std::string> Body(const model::ObservationAttributes& attributes,
                           const std::vector<model::NotifyObject>& objects,
                           std::string_view title) const;

 private:
  ChatNotifier(const ChatStyle& style, model::TriggerNotificationDef def, WebNotifier web,
               NotifyContent content)
      : style_(&style), def_(std::move(def)), web_(std::move(web)), content_(std::move(content)) {}

  const ChatStyle* style_;
  model::TriggerNotificationDef def_;
  WebNotifier web_;
  NotifyContent content_;
};

Result<std::shared_ptr<model::StoppableNotifier>> NewSlackNotifier(
    const IntegrationView& view, const model::TriggerNotificationDef& def);
Result<std::shared_ptr<model::StoppableNotifier>> NewTeamsNotifier(
    const IntegrationView& view, const model::TriggerNotificationDef& def);

}  // namespace fq::output::notify
