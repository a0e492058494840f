// Doubles of the notifiers' run (the pusher that records saved alerts is the shared
// test::ObservationPusher): an event manager that records emissions, a backend client that
// answers the similar-alert query, and a notifier whose answers a test scripts.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fq/model/alert.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/noop.h"
#include "fq/model/notifier.h"
#include "fq/model/pusher.h"
#include "support/forwarding_admin_client.h"

namespace fq::output::notify::testing {

class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}

  std::mutex mu;
  std::vector<model::EventData> events;
};

// Answers GetSimilarAlerts through `similar`.
class SimilarAlertsClient final : public ::fq::test::ForwardingAdminClient {
 public:
  using SimilarFn = std::function<Result<std::vector<model::AlertRecord>>(const Context&)>;
  explicit SimilarAlertsClient(SimilarFn fn) : similar_(std::move(fn)) {}

  Result<std::vector<model::AlertRecord>> GetSimilarAlerts(
      const Context& c, Duration lookback, std::string_view, std::string_view, std::string_view,
      const std::map<std::string, std::string>&) override {
    lookbacks.push_back(lookback);
    return similar_(c);
  }
  std::vector<Duration> lookbacks;

 private:
  SimilarFn similar_;
};

// Answers every alert with the scripted result and records what it was given.
class ScriptedNotifier final : public model::StoppableNotifier {
 public:
  explicit ScriptedNotifier(model::NotifyResult answer) : answer_(std::move(answer)) {}
  std::string Name() const override { return "ScriptedNotifier"; }
  model::NotifyResult Notify(const model::ObservationAttributes&,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override {
    seen.push_back(objects);
    titles.emplace_back(title);
    return answer_;
  }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  std::vector<std::vector<model::NotifyObject>> seen;
  std::vector<std::string> titles;
  int stops = 0;

 private:
  model::NotifyResult answer_;
};

}  // namespace fq::output::notify::testing
