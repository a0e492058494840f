/*
 * Routes events from publishers to named subscribers, held weakly per topic. Emit collects the
 * live subscribers of the exact topic and of the wildcard topic under mu_, then calls them with
 * mu_ released, either directly or through the worker pool. Ordered emissions also take a
 * per-topic lock, which is made on demand and dropped once unused. mu_ guards both the subscriber
 * table and the table of order locks. BusComponent ties the pool's shutdown to the component
 * lifecycle.
 */
#include "fq/model/event/manager.h"

#include <exception>
#include <vector>

#include "fq/base/format.h"

namespace fq::model::event {
namespace {

// Erases an order lock when neither a subscriber nor another emission needs it, so that
// invented topics cannot make locks pile up.
struct OrderLockRelease {
  std::mutex& mu;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>& locks;
  const std::map<std::string, std::map<std::string, std::weak_ptr<Subscriber>, std::less<>>,
                 std::less<>>& subscribers;
  const std::string& topic;
  // Stays null for an unordered emission, and the destructor then does nothing.
  std::shared_ptr<std::mutex>& held;

  ~OrderLockRelease() {
    if (!held) return;
    // Released before mu is taken, so a waiting emission can go on at once.
    held->unlock();
    std::lock_guard lock(mu);
    auto it = locks.find(topic);
    // Two references mean the table's and this one; an emission waiting for the lock has a third,
    // and the entry stays. The identity check spares a newer lock filed under the same topic after
    // this one was removed.
    if (it != locks.end() && it->second == held && it->second.use_count() == 2 &&
        !subscribers.contains(topic)) {
      locks.erase(it);
    }
    // Dropped while mu is still held, so that the next emission to finish counts correctly;
    // otherwise two finishing together could each see the other's reference and leave the entry
    // behind.
    held.reset();
  }
};

// Rethrows to learn the type. The pointer must hold an exception, because rethrowing a null one is
// undefined.
std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Manager::Manager(std::shared_ptr<Logger> logger, ManagerOptions options)
    : logger_(std::move(logger)),
      deliveries_(workerpool::Pool::NewBoundedQueuePool(static_cast<int>(options.async_workers),
                                                        options.async_queue, "event-bus")) {}

Manager::~Manager() = default;

// Shuts down the delivery pool but leaves the subscriptions in place.
void Manager::Close() { deliveries_->Shutdown(); }

Result<void> Manager::Subscribe(std::string_view type, std::string_view scope,
                                const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mu_);
  const std::string topic = Topic(type, scope);
  auto& subs = subscribers_[topic];
  // Runs under mu_, which is not recursive, so Name must not call back into the bus.
  const std::string name = subscriber->Name();
  auto it = subs.find(name);
  // An expired entry does not block its name: a successor may subscribe even if the destroyed
  // subscriber never unsubscribed.
  if (it != subs.end() && !it->second.expired()) return ErrAlreadySubscribed();
  subs[name] = subscriber;
  logger_->Debug("%s subscribed to %s", name, topic);
  return Ok();
}

// Matches by name and not by object, so another subscriber with the same name removes the entry
// too. Unknown topics and names are logged and otherwise ignored.
void Manager::Unsubscribe(std::string_view type, std::string_view scope,
                          const Subscriber& subscriber) {
  std::lock_guard lock(mu_);
  const std::string topic = Topic(type, scope);
  const std::string name = subscriber.Name();
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) {
    logger_->Warn("Event %s has no subscriber, not even %s", topic, name);
    return;
  }
  auto& subs = it->second;
  auto sub = subs.find(name);
  if (sub == subs.end()) {
    std::map<std::string, std::string> existing;
    for (const auto& [n, _] : subs) existing.emplace(n, n);
    logger_->Warn("Event %s has no subscriber named %s, existing subscribers: %v", topic, name,
                  existing);
    return;
  }
  logger_->Debug("%s unsubscribed from %s", name, topic);
  subs.erase(sub);
  if (subs.empty()) {
    subscribers_.erase(it);
    // An emission that is using this lock has its own shared reference, so the mutex outlives its
    // table entry.
    order_mu_.erase(topic);
  }
}

// The caller must hold mu_. Clears out subscribers that were destroyed without unsubscribing, and
// the topic with its order lock when none remain.
void Manager::PruneLocked(const std::string& topic) {
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return;
  std::erase_if(it->second, [](const auto& entry) { return entry.second.expired(); });
  if (it->second.empty()) {
    subscribers_.erase(it);
    order_mu_.erase(topic);
  }
}

bool Manager::Emit(const EventData& event) {
  const std::string topic = Topic(event.Type, event.Scope);
  const std::string wildcard = Topic(event.Type, kWildcardScope);

  std::shared_ptr<std::mutex> order_lock;
  // Set up before the lock is taken so that each way out, exceptions included, releases it. It is
  // declared after topic and order_lock because it refers to both and must be destroyed first.
  OrderLockRelease release{mu_, order_mu_, subscribers_, topic, order_lock};
  if (event.Ordered) {
    {
      std::lock_guard lock(mu_);
      // Nobody to serialise for: no lock is made for a topic that nobody listens to.
      if (!subscribers_.contains(topic) && !subscribers_.contains(wildcard)) return false;
      auto& slot = order_mu_[topic];
      if (!slot) slot = std::make_shared<std::mutex>();
      order_lock = slot;
    }
    // Waits with mu_ released, so a slow ordered emission does not hold up other topics. It stays
    // locked until Emit returns, so a synchronous subscriber must not emit an ordered event of the
    // same topic from ProcessEvent.
    order_lock->lock();
  }

  // Keyed by name: a wildcard subscriber of the same name takes the scoped one's place.
  std::map<std::string, std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mu_);
    PruneLocked(topic);
    PruneLocked(wildcard);
    // An event whose own scope is "*" visits one topic twice, but the name key still gives one
    // delivery per subscriber.
    for (const std::string* t : {&topic, &wildcard}) {
      auto it = subscribers_.find(*t);
      if (it == subscribers_.end()) continue;
      for (const auto& [name, weak] : it->second) {
        // The strong reference keeps the subscriber alive through the calls below, which run
        // without mu_ so that subscribers may use the bus themselves.
        if (auto sub = weak.lock()) targets[name] = std::move(sub);
      }
    }
  }
  if (targets.empty()) return false;

  const bool trace = logger_->TraceOn();
  if (trace) {
    logger_->Trace("Event %s is about to be emitted to %d subscribers", topic, targets.size());
  }
  for (const auto& [name, sub] : targets) {
    if (trace) {
      logger_->Trace("Invoking subscriber %s for event %s with payload %v with sync: %v", name,
                     topic, event.Payload, event.SyncMode);
    }
    if (event.SyncMode) {
      // An exception here reaches the publisher and skips the remaining targets, unlike in the
      // asynchronous branch, which logs it.
      sub->ProcessEvent(event);
    } else {
      std::weak_ptr<Subscriber> weak = sub;
      // The task has its own copies of the event and the logger pointer, since the publisher's
      // event may be gone when it runs. The weak reference lets a subscriber be destroyed while
      // its delivery is queued; that delivery is then dropped.
      deliveries_->Execute([weak, event, logger = logger_] {
        auto target = weak.lock();
        if (!target) return;
        try {
          target->ProcessEvent(event);
        } catch (...) {
          logger->Warn("Subscriber %s failed to process event %s: %s", target->Name(),
                       Topic(event.Type, event.Scope), ExceptionText(std::current_exception()));
        }
      });
    }
  }
  if (trace) {
    logger_->Trace("Event %s invocations are completed for %d subscribers", topic, targets.size());
  }
  // Says that subscribers were found, not that asynchronous ones have finished or succeeded.
  return true;
}

bool Manager::Listened(std::string_view type, std::string_view scope) const {
  const std::string topic = Topic(type, scope);
  const std::string wildcard = Topic(type, kWildcardScope);
  std::lock_guard lock(mu_);
  for (const std::string* t : {&topic, &wildcard}) {
    auto it = subscribers_.find(*t);
    if (it == subscribers_.end()) continue;
    for (const auto& [name, weak] : it->second) {
      // Expired entries are skipped, not erased, as this method is const; the next Emit on the
      // topic prunes them.
      if (!weak.expired()) return true;
    }
  }
  return false;
}

bool Manager::HasTopic(std::string_view type, std::string_view scope) const {
  std::lock_guard lock(mu_);
  // Looks at the exact topic alone and, unlike Listened, also counts one whose subscribers have
  // all expired.
  return subscribers_.contains(Topic(type, scope));
}

bool Manager::HasOrderLock(std::string_view type, std::string_view scope) const {
  std::lock_guard lock(mu_);
  return order_mu_.contains(Topic(type, scope));
}

size_t Manager::OrderLockUsers(std::string_view type, std::string_view scope) const {
  std::lock_guard lock(mu_);
  auto it = order_mu_.find(Topic(type, scope));
  // Leaves out the table's own reference: with one emission running and one waiting the count is 3
  // and the result 2.
  return it == order_mu_.end() ? 0 : static_cast<size_t>(it->second.use_count() - 1);
}

BusComponent::BusComponent(std::string name, std::shared_ptr<Manager> bus)
    : name_(std::move(name)), bus_(std::move(bus)) {}

Result<void> BusComponent::Start(const Context&) {
  // Just sets the flag, as the manager's constructor has already created the pool.
  running_.store(true);
  return Ok();
}

Result<void> BusComponent::Stop(const Context&) {
  // Cleared first, so Health no longer sees a running bus while the pool shuts down.
  running_.store(false);
  bus_->Close();
  return Ok();
}

fq::Health BusComponent::Health() {
  const bool running = running_.load();
  return LifecycleHealth("event_bus", running);
}

}  // namespace fq::model::event
