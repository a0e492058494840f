/*
 * Defines three notifier node types that share one path: ParseNotifierNode copies the node's
 * output settings into a NotifierNode, the type's create lambda passes the parts it needs to its
 * strategy, and Up and Wrap turn the result into the graph's notifier or a named error. Each type
 * also carries a listing, a form, a default suppression window and a check of required keys. The
 * form and the check are separate lists, so a key that becomes required has to be marked in both.
 */
#include "fq/graph/outputs/notify/node_types.h"

#include "fq/base/format.h"
#include "fq/config/v3/rules.h"
#include "fq/graph/defaults.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/graph/outputs/create.h"
#include "fq/graph/outputs/notify/slack/strategy.h"
#include "fq/graph/outputs/notify/teams/strategy.h"
#include "fq/graph/outputs/notify/webhook/strategy.h"
#include "fq/model/notification.h"

namespace fq::graph::outputs::notify {
namespace {

// What the three rows read of a node.
struct NotifierNode {
  std::string name;
  model::TriggerNotificationDef def;  // the Slack row's
  bool legacy = false;
  // Read by the Teams and webhook rows; the Slack row takes its endpoint from def.
  std::string endpoint;
  std::map<std::string, std::string> headers;
  std::string payload;
};

// Fills the fields by position, so the order here must match NotifierNode. Its endpoint and
// payload are both strings, and swapping them would still compile. Nothing is rejected here:
// missing keys are left to the RequiredKeys check.
Result<NotifierNode> ParseNotifierNode(const config::v3::Node& node) {
  return NotifierNode{node.Name,          NotificationDefOf(node), node.Output.UseLegacyFormatting,
                      node.Output.Endpoint, node.Output.Headers,   node.Output.Payload};
}

// The failure format takes the node name and then the strategy's error, in that order: a Slack
// node named ops gives "failed to create slack notifier for: ops, err: " and the cause.
Result<std::shared_ptr<StoppableItemNotifier>> Wrap(Result<std::shared_ptr<Strategy>> strategy,
                                                const char* failure, const std::string& name) {
  if (!strategy) return Errorf(failure, name, strategy.error());
  return NewNotifier(std::move(*strategy));
}

// Turns a concrete strategy pointer into a Strategy pointer so that Wrap can serve all three
// types; an error passes through unchanged.
template <class T>
Result<std::shared_ptr<Strategy>> Up(Result<std::shared_ptr<T>> made) {
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<Strategy>(std::move(*made));
}

using config::v3::Output;
using config::v3::rules::RequiredKey;
namespace forms = nodespec::forms;

// The notifiers' entry in the node catalogue.
const nodespec::Listing kNotifierListing{
    .subcategories = {"trigger"}, .in = {"signal"}, .release = "beta"};

// The key table is a template argument, so each instantiation is a plain function that Checked can
// take, and the array keeps its length: one entry for kEndpoint, two for kWebhookKeys.
template <const auto& Keys>
void RequiredKeys(const config::v3::Node& n, config::v3::ValidationError& r,
                  const config::v3::FQSetting&) {
  config::v3::rules::ValidateRequired(n, r, Keys);
}

constexpr RequiredKey kEndpoint[] = {{"endpoint", &Output::Endpoint}};
constexpr RequiredKey kWebhookKeys[] = {{"endpoint", &Output::Endpoint},
                                        {"payload", &Output::Payload}};

nodespec::Component SlackForm() {
  return forms::Output("Slack Output", "slack_output")
      .Field(forms::Plain("endpoint", "text", forms::kRequired,
                          "https://hooks.example.com/services/<TEAM>/<CHANNEL>/<TOKEN>"))
      .Field(forms::Plain("suppression_window", "duration"))
      .Field(forms::kLegacyFormatting)
      .Add(forms::GetNotifyContent(5))
      .Done();
}

nodespec::Component TeamsForm() {
  return forms::Output("Microsoft Teams Output", "teams_output")
      .Field(forms::Plain("endpoint", "text", forms::kRequired,
                          "https://teams.example.com/webhook/<ID>"))
      .Done();
}

// Headers are optional, being neither marked required here nor listed in kWebhookKeys, while
// payload is marked both required and advanced.
nodespec::Component WebhookForm() {
  return forms::Output("Webhook Output", "webhook_output")
      .Field(forms::Plain("endpoint", "text", forms::kRequired, "https://example.com/webhook"))
      .Field(forms::Plain("headers", "map[string]string", forms::kAdvanced))
      .Field(forms::Plain("payload", "payload", forms::kRequired | forms::kAdvanced))
      .Done();
}

}  // namespace

// The default window set here comes from model::kDefaultSuppressionWindow, whereas
// NotificationDefOf has its own 20 minutes for a zero window; changing one does not change the
// other.
NodeType SlackOutputNodeType() {
  return MakeNodeType("slack_output", Kind::kNotifier, ParseNotifierNode,
                      [](const NotifyStrategyView& view,
                         const NotifierNode& n) -> Result<std::shared_ptr<StoppableItemNotifier>> {
                        // Stays empty for the default form, since the strategy starts with its
                        // legacy flag off.
                        std::vector<slack::Option> options;
                        if (n.legacy) options.push_back(slack::WithLegacyFormatting());
                        return Wrap(Up(slack::NotifyStrategy::New(view, n.name, n.def, options)),
                                    "failed to create slack notifier for: %s, err: %v", n.name);
                      })
      .Listed(kNotifierListing)
      .WithForm(SlackForm)
      .Defaulted(
          {{.key = "suppression_window", .value = DurationValue(model::kDefaultSuppressionWindow)}})
      .Checked(RequiredKeys<kEndpoint>);
}

NodeType TeamsOutputNodeType() {
  return MakeNodeType("teams_output", Kind::kNotifier, ParseNotifierNode,
                      [](const NotifyStrategyView& view,
                         const NotifierNode& n) -> Result<std::shared_ptr<StoppableItemNotifier>> {
                        return Wrap(Up(teams::NotifyStrategy::New(view, n.name, n.endpoint)),
                                    "failed to create teams notifier for: %s, err: %v", n.name);
                      })
      .Listed(kNotifierListing)
      .WithForm(TeamsForm)
      .Defaulted(
          {{.key = "suppression_window", .value = DurationValue(model::kDefaultSuppressionWindow)}})
      .Checked(RequiredKeys<kEndpoint>);
}

NodeType WebhookOutputNodeType() {
  return MakeNodeType("webhook_output", Kind::kNotifier, ParseNotifierNode,
                      [](const NotifyStrategyView& view,
                         const NotifierNode& n) -> Result<std::shared_ptr<StoppableItemNotifier>> {
                        return Wrap(Up(webhook::NotifyStrategy::New(view, n.name, n.endpoint,
                                                                    n.headers, n.payload)),
                                    "failed to create webhook notifier for: %s, err: %v", n.name);
                      })
      .Listed(kNotifierListing)
      .WithForm(WebhookForm)
      .Defaulted(
          {{.key = "suppression_window", .value = DurationValue(model::kDefaultSuppressionWindow)}})
      .Checked(RequiredKeys<kWebhookKeys>);
}

}  // namespace fq::graph::outputs::notify
