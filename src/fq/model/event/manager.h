// The working event bus of a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/base/component.h"
#include "fq/base/pools.h"
#include "fq/model/event.h"
#include "fq/runtime/logger.h"

namespace fq::model::event {

struct ManagerOptions {
  // Tasks that run asynchronous deliveries at most.
  size_t async_workers = 4;
  // Asynchronous deliveries that may wait; beyond it the publisher delivers itself.
  size_t async_queue = 4096;
};

// Subscribers are held by weak reference and looked up by topic ("<type>.<scope>") and name.
// Synchronous deliveries run in the publisher's task; asynchronous ones on a worker pool with a
// bounded queue (when it is full, the publisher delivers itself).
// An ordered emission holds its topic's order lock for the whole emission; order locks exist
// only while the topic has a subscriber or an emission holds them.
class Manager final : public EventManager {
 public:
  using Logger = runtime::Logger;

  explicit Manager(std::shared_ptr<Logger> logger, ManagerOptions options = {});
  // Finishes the asynchronous deliveries already queued.
  ~Manager() override;

  // Finishes the asynchronous deliveries already queued and ends the delivery tasks; later
  // asynchronous emissions are delivered in the publisher's task. Later calls return at once.
  // Not from an asynchronous delivery, which it would wait for.
  void Close();

  bool Emit(const EventData& event) override;
  // Whether a subscriber of the topic or of its type's wildcard scope is still alive.
  bool Listened(std::string_view type, std::string_view scope) const override;
  Result<void> Subscribe(std::string_view type, std::string_view scope,
                         const std::shared_ptr<Subscriber>& subscriber) override;
  void Unsubscribe(std::string_view type, std::string_view scope,
                   const Subscriber& subscriber) override;

  // For inspection: whether the topic has subscribers, and whether it has an order lock.
  bool HasTopic(std::string_view type, std::string_view scope) const;
  bool HasOrderLock(std::string_view type, std::string_view scope) const;
  // Emissions that hold or wait for the topic's order lock.
  size_t OrderLockUsers(std::string_view type, std::string_view scope) const;

 private:
  using SubscriberMap = std::map<std::string, std::weak_ptr<Subscriber>, std::less<>>;

  // Drops subscribers that no longer exist; erases the topic (and its lock) when it empties.
  void PruneLocked(const std::string& topic);

  std::shared_ptr<Logger> logger_;
  mutable std::mutex mu_;
  std::map<std::string, SubscriberMap, std::less<>> subscribers_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> order_mu_;
  std::unique_ptr<workerpool::Pool> deliveries_;
};

// The bus as a long-lived component. Start has nothing to acquire (the bus delivers from the
// moment it is built); Stop finishes the queued deliveries and ends the delivery tasks.
class BusComponent final : public Component {
 public:
  BusComponent(std::string name, std::shared_ptr<Manager> bus);

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  Manager& bus() const { return *bus_; }

 private:
  const std::string name_;
  const std::shared_ptr<Manager> bus_;
  std::atomic<bool> running_{false};
};

}  // namespace fq::model::event
