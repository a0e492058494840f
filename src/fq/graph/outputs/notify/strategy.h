// The graph's alert destinations are notify strategies: Slack, Teams and webhook turn each alert
// item into a post. A strategy is handed every item that reaches its node, in the caller's task,
// with no queue and no result; Notifier presents one as the graph's StoppableItemNotifier.
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/graph/flow_services.h"
#include "fq/graph/types.h"
#include "fq/item/factory.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::graph::outputs::notify {

// What a notify strategy takes from the run.
struct NotifyStrategyView {
  std::string tag;
  std::shared_ptr<model::HealthManager> health_manager;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::EventManager> event_manager;
  std::shared_ptr<StoppableItemPusher> fq_pusher;
  Clock* clock = &SystemClock();
  std::string host;  // runtime::Hostname() when empty

  const std::string& Host() const;
  runtime::Logger& Logger() const;
  std::shared_ptr<model::HealthManager> HealthManager() const;
  Clock& GetClock() const { return clock != nullptr ? *clock : SystemClock(); }

  static NotifyStrategyView From(const FlowServices& rt);
};

// A notify strategy has the lifecycle of every component (Start registers its health and marks
// it running; the graph's notifier processor leaves it unstarted) and takes alerts.
class Strategy : public Component {
 public:
  // Never fails towards the caller: a strategy records its own failures.
  virtual void Notify(item::Item& item) = 0;
};

// The names every notify strategy carries.
struct BaseNotifierStrategy {
  std::string name;              // "slack-<node>"
  std::string IntegrationName;   // the node name
  std::string NotifierName;      // "Slack", "Teams", "Webhook"
  std::string Tag;

  const std::string& Name() const { return name; }
};
BaseNotifierStrategy NewStrategy(const NotifyStrategyView& view, std::string name,
                                 std::string integration_name, std::string notifier_name);

// One strategy as the graph's notifier "Notifier-<strategy>".
class Notifier final : public StoppableItemNotifier {
 public:
  explicit Notifier(std::shared_ptr<Strategy> strategy);
  std::string Name() const override { return name_; }
  void Notify(item::Item& item) override { strategy_->Notify(item); }
  Result<void> Stop(const Context& ctx) override { return strategy_->Stop(ctx); }
  Strategy& strategy() const { return *strategy_; }

 private:
  std::shared_ptr<Strategy> strategy_;
  std::string name_;
};

Result<std::shared_ptr<StoppableItemNotifier>> NewNotifier(std::shared_ptr<Strategy> strategy);

}  // namespace fq::graph::outputs::notify
