// The Teams notify strategy: every alert item as one Adaptive Card with a bold title and eight
// fixed lines read from the alert, behind a fixed 20-minute suppression window.
#pragma once

#include <memory>
#include <string>

#include "fq/graph/outputs/notify/strategy_core.h"

namespace fq::graph::outputs::notify::teams {

inline constexpr Duration kWindow = std::chrono::minutes(20);

class NotifyStrategy final : public Strategy {
 public:
  static Result<std::shared_ptr<NotifyStrategy>> New(const NotifyStrategyView& view,
                                                     const std::string& node_name,
                                                     std::string endpoint);

  std::string Name() const override { return core_->Base().name; }
  void Notify(item::Item& item) override;
  // "integration name is empty" for a node without a name.
  Result<void> Start(const Context& ctx) override;
  // Deregisters; the client and the suppressor serve items that still arrive.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override { return core_->Health(); }

  std::string Body(const item::AlertItem& alert) const;

 private:
  NotifyStrategy() = default;
  std::unique_ptr<StrategyCore> core_;
  std::unique_ptr<WebNotifier> web_;
};

}  // namespace fq::graph::outputs::notify::teams
