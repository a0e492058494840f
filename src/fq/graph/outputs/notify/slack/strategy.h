// The Slack notify strategy: alert items as two mrkdwn sections, a bold title and either eight
// fixed lines read from the alert or, in the legacy form, lines from templates over the alert's
// template data (or a whole body from the advanced template).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/graph/outputs/notify/strategy_core.h"
#include "fq/model/notification.h"
#include "fq/output/notify/content.h"

namespace fq::graph::outputs::notify::slack {

class NotifyStrategy;
using Option = std::function<Result<void>(NotifyStrategy&)>;
Option WithLegacyFormatting();

class NotifyStrategy final : public Strategy {
 public:
  static Result<std::shared_ptr<NotifyStrategy>> New(const NotifyStrategyView& view,
                                                     const std::string& node_name,
                                                     const model::TriggerNotificationDef& def,
                                                     const std::vector<Option>& options);

  std::string Name() const override { return core_->Base().name; }
  void Notify(item::Item& item) override;
  Result<void> Start(const Context& ctx) override;
  // Releases the web notifier first: an item after Stop is recorded as an error, not sent.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override { return core_->Health(); }

  // The body for an alert in the configured form.
  Result<std::string> Body(const item::AlertItem& alert) const;
  void SetLegacy(bool legacy) { legacy_ = legacy; }

 private:
  NotifyStrategy() = default;
  Result<std::string> DefaultBody(const item::AlertItem& alert) const;
  Result<std::string> LegacyBody(const item::AlertItem& alert) const;

  std::unique_ptr<StrategyCore> core_;
  model::TriggerNotificationDef def_;
  output::notify::NotifyContent content_;
  bool legacy_ = false;
  std::unique_ptr<WebNotifier> web_;
};

}  // namespace fq::graph::outputs::notify::slack
