// What the backend tests share: the API key, a client for the fake backend, a recording event
// bus and compaction client, and a bounded wait for an outcome.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/backend/fake_backend.h"
#include "fq/backend/client/client.h"
#include "fq/base/clock.h"
#include "fq/codec/gzip.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "support/eventually.h"
#include "support/pprof.h"

namespace fq::backend::test {

// The fixtures give the fake backend the same key that NewTestClient passes to the client; the two
// sides have to agree.
inline constexpr const char* kKey = "0b8f2a4e-5c1d-4e7a-9f3b-2d6c8e1a7b90";

// Takes the URL from the backend at this point, so the fixtures start it first. A client that
// cannot be created fails the test but does not stop it, and the caller gets null.
inline std::shared_ptr<client::Client> NewTestClient(const fq::test::FakeBackend& backend,
                                                     runtime::Logger& logger) {
  client::Options opts;
  // A fixed host name keeps requests independent of the machine the tests run on.
  opts.host_source = [] { return std::string("host-a"); };
  auto c = client::Client::NewClient(std::make_shared<client::StaticRuntime>("tag1", kKey), logger,
                                     backend.URL(), kKey, false, std::move(opts));
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

using ::fq::test::Eventually;

// Moves a fake clock on while a call that waits on its timers runs (the store clients' flush
// timers); the call's outcome, not a time, ends the drive.
class ClockDriver {
 public:
  // The thread starts here and holds a reference to the clock, which must outlive the driver.
  explicit ClockDriver(FakeClock& clock)
      : task_([this, &clock] {
          while (!stop_.load()) {
            // Each turn adds a second of fake time with no real pause, so the total is
            // unpredictable and no test should check elapsed time under a driver.
            clock.Advance(std::chrono::seconds(1));
            std::this_thread::yield();
          }
        }) {}
  ~ClockDriver() {
    // The flag must be set before the join, or the loop would never end and the join would hang.
    stop_ = true;
    task_.join();
  }

 private:
  // Declared before task_ because members are initialised in this order: the thread reads the flag
  // from its first turn.
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// Keeps what it is given and delivers nothing: Emit does not call the subscribers. The mutex lets
// the code under test use it from its own tasks while a test reads.
class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return true;
  }
  Result<void> Subscribe(std::string_view type, std::string_view scope,
                         const std::shared_ptr<model::Subscriber>& subscriber) override {
    std::lock_guard lock(mu_);
    // Refused before anything is stored, so a failed subscription does not show in Subscribers().
    if (fail_subscribe_) return Errorf("subscription refused");
    subscribers_.push_back({std::string(type), std::string(scope), subscriber});
    return Ok();
  }
  void Unsubscribe(std::string_view type, std::string_view scope,
                   const model::Subscriber& subscriber) override {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [&](const Sub& s) {
      // An expired subscriber locks to null. Such entries with the same type and scope are erased
      // as well, whichever subscriber was named.
      auto p = s.sub.lock();
      return s.type == type && s.scope == scope && (!p || p.get() == &subscriber);
    });
  }
  std::vector<model::EventData> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Includes entries whose subscriber has expired but which no Unsubscribe has swept out.
  size_t Subscribers() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }
  // Stays in force for the rest of the object's life and leaves earlier subscriptions alone.
  void FailSubscribe() {
    std::lock_guard lock(mu_);
    fail_subscribe_ = true;
  }

 private:
  struct Sub {
    std::string type, scope;
    std::weak_ptr<model::Subscriber> sub;
  };
  mutable std::mutex mu_;
  std::vector<model::EventData> events_;
  std::vector<Sub> subscribers_;
  bool fail_subscribe_ = false;
};

// Records calls about FQ destinations and the channel of a source. Both lists are histories:
// unregistering a name adds to one and removes nothing from the other.
class RecordingCompactor final : public model::ICompactorClient {
 public:
  struct Registration {
    std::string name, data_set, data_type;
    Duration interval{0};
    int64_t limit = 0;
  };
  // Accepted without a trace, so a test cannot see such calls here.
  Result<void> RegisterDestination(std::string_view, std::string_view, Duration, int64_t,
                                   const model::S3DestinationConf&, std::optional<bool>,
                                   std::optional<bool>, std::string_view) override {
    return Ok();
  }
  Result<void> RegisterSource(std::string_view, std::string_view, std::string_view, bool,
                              std::shared_ptr<Channel<model::CompactDataItem>> items) override {
    std::lock_guard lock(mu_);
    // A later source replaces the channel of an earlier one, and Items() is null until the first.
    items_ = std::move(items);
    return Ok();
  }
  Result<void> RegisterFQDestination(std::string_view name, std::string_view data_set,
                                     std::string_view data_type, Duration interval,
                                     int64_t limit) override {
    std::lock_guard lock(mu_);
    registered_.push_back(
        {std::string(name), std::string(data_set), std::string(data_type), interval, limit});
    return Ok();
  }
  void UnregisterFQDestination(std::string_view name) override {
    std::lock_guard lock(mu_);
    unregistered_.emplace_back(name);
  }
  std::vector<Registration> Registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::vector<std::string> Unregistered() const {
    std::lock_guard lock(mu_);
    return unregistered_;
  }
  std::shared_ptr<Channel<model::CompactDataItem>> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Registration> registered_;
  std::vector<std::string> unregistered_;
  std::shared_ptr<Channel<model::CompactDataItem>> items_;
};

// A loader that hands out one record.
class FixedLoader final : public model::SelfConfigurationLoader {
 public:
  explicit FixedLoader(std::shared_ptr<model::AgentLogIngestResourcePayload> conf)
      : conf_(std::move(conf)) {}
  // Each call shares the same object, so a change made through one pointer is seen by all holders.
  std::shared_ptr<model::AgentLogIngestResourcePayload> Get() override { return conf_; }
  void UpdateFQArchiveCompaction() override {}

 private:
  std::shared_ptr<model::AgentLogIngestResourcePayload> conf_;
};

// A gzip'd pprof profile read back; empty when it does not decode.
using fq::test::DecodeProfile;

}  // namespace fq::backend::test
