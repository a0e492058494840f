/*
 * Fills the table from trigger type to factory and builds notifiers from it. RegisterNotifiers has
 * to run first, since NewTriggerNotifier only looks up what is there; the factories run at lookup,
 * not at registration.
 */
#include "fq/output/notify/registry.h"

#include "fq/base/ascii.h"
#include "fq/output/notify/action.h"
#include "fq/output/notify/chat.h"
#include "fq/output/notify/webhook.h"

namespace fq::output::notify {

Result<void> RegisterNotifiers(NotifierRegistry& registry) {
  if (auto r = registry.Register("slack", NewSlackNotifier); !r) return r;
  if (auto r = registry.Register("teams", NewTeamsNotifier); !r) return r;
  for (const auto& kind : WebhookKinds()) {
    auto r = registry.Register(
        kind,
        [kind](const IntegrationView& view, const model::TriggerNotificationDef& def)
            -> Result<std::shared_ptr<model::StoppableNotifier>> {
          auto n = WebhookNotifier::New(view, {WithKind(kind)}, def);
          if (!n) return std::unexpected(n.error());
          return std::shared_ptr<model::StoppableNotifier>(std::move(*n));
        });
    // The first refused registration ends the set-up; entries made before it stay in the registry.
    if (!r) return r;
  }
  return registry.Register(
      "action",
      [](const IntegrationView& view, const model::TriggerNotificationDef& def)
          -> Result<std::shared_ptr<model::StoppableNotifier>> {
        return std::shared_ptr<model::StoppableNotifier>(ActionNotifier::New(view, def.Endpoint));
      });
}

Result<std::shared_ptr<model::StoppableNotifier>> NewTriggerNotifier(
    const NotifierRegistry& registry, const IntegrationView& view, std::string_view type,
    const model::TriggerNotificationDef& def) {
  // The names are registered in lower case, so "Slack" finds "slack". An unknown type returns the
  // lookup's error.
  auto factory = registry.Find(ascii::ToLower(type));
  if (!factory) return std::unexpected(factory.error());
  return (**factory)(view, def);
}

}  // namespace fq::output::notify
