// The first generation's trigger notifiers by lower-cased trigger type: "slack", "teams", the
// eleven webhook kinds and "action". The notifier factory looks a trigger's type up here.
//
//   output::NotifierRegistry notifiers("notifier");
//   if (auto r = output::notify::RegisterNotifiers(notifiers); !r) return r;
//   auto n = output::notify::NewTriggerNotifier(notifiers, view, "Slack", def);
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "fq/base/registry.h"
#include "fq/model/notification.h"
#include "fq/model/notifier.h"
#include "fq/output/notify/view.h"

namespace fq::output {

using NotifierFactory = std::function<Result<std::shared_ptr<model::StoppableNotifier>>(
    const notify::IntegrationView& view, const model::TriggerNotificationDef& def)>;
using NotifierRegistry = Registry<NotifierFactory>;

}  // namespace fq::output

namespace fq::output::notify {

Result<void> RegisterNotifiers(NotifierRegistry& registry);

// The notifier of a trigger of `type` (any letter case).
Result<std::shared_ptr<model::StoppableNotifier>> NewTriggerNotifier(
    const NotifierRegistry& registry, const IntegrationView& view, std::string_view type,
    const model::TriggerNotificationDef& def);

}  // namespace fq::output::notify
