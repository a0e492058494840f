/*
 * Gives the notify strategies what they need from the run and wraps one of them as the graph's
 * notifier. From prefers the node's own services over the run's, and the accessors fill in
 * defaults for a host, logger or health manager that is still unset.
 */
#include "fq/graph/outputs/notify/strategy.h"

#include "fq/base/format.h"
#include "fq/runtime/host.h"

namespace fq::graph::outputs::notify {

const std::string& NotifyStrategyView::Host() const {
  return host.empty() ? runtime::Hostname() : host;
}

runtime::Logger& NotifyStrategyView::Logger() const {
  return logger ? *logger : runtime::GetDefaultLogger();
}

std::shared_ptr<model::HealthManager> NotifyStrategyView::HealthManager() const {
  return health_manager ? health_manager : model::NoOpHealthManager();
}

NotifyStrategyView NotifyStrategyView::From(const FlowServices& rt) {
  NotifyStrategyView v;
  v.tag = rt.node.tag;
  v.health_manager = rt.node.health_manager ? rt.node.health_manager : rt.services.run.health_manager;
  v.item_factory = rt.node.item_factory ? rt.node.item_factory : rt.services.item_factory;
  v.logger = rt.node.logger ? rt.node.logger : rt.services.run.logger;
  v.event_manager = rt.services.run.event_manager;
  v.fq_pusher = rt.fq_pusher;
  v.clock = rt.node.clock != nullptr ? rt.node.clock : rt.services.run.clock;
  return v;
}

BaseNotifierStrategy NewStrategy(const NotifyStrategyView& view, std::string name,
                                 std::string integration_name, std::string notifier_name) {
  return {std::move(name), std::move(integration_name), std::move(notifier_name), view.tag};
}

// The strategy must not be null, as its name is read here. strategy_ is declared before name_ and
// so is already set at that point; with the members swapped, Name() would be called too early. A
// strategy slack-ops becomes Notifier-slack-ops.
Notifier::Notifier(std::shared_ptr<Strategy> strategy)
    : strategy_(std::move(strategy)), name_(Sprintf("Notifier-%s", strategy_->Name())) {}

Result<std::shared_ptr<StoppableItemNotifier>> NewNotifier(std::shared_ptr<Strategy> strategy) {
  return std::shared_ptr<StoppableItemNotifier>(std::make_shared<Notifier>(std::move(strategy)));
}

}  // namespace fq::graph::outputs::notify
