// A run made of fakes: a logger whose lines a test reads, a fake clock, a working event bus, a
// health manager that remembers its registrations and settings a test may fill first. A view is
// then one line: `auto view = SomeRuntime::From(run.Services());`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/model/event/manager.h"
#include "fq/model/health.h"
#include "fq/model/runtime_view.h"
#include "support/capture_logger.h"

namespace fq::model::testing {

// Keeps the reporters registered with it; Stop signals its completion at once.
class RecordingHealthManager final : public HealthManager {
 public:
  void Deregister(std::string_view name) override {
    std::lock_guard lock(mu_);
    reporters_.erase(std::string(name));
  }
  std::string Name() const override { return "RecordingHealthManager"; }
  void Register(std::string_view name, std::shared_ptr<Reporter> reporter) override {
    std::lock_guard lock(mu_);
    reporters_[std::string(name)] = std::move(reporter);
  }
  void RegisterTemporarily(std::string_view name, std::shared_ptr<Reporter> reporter) override {
    Register(name, std::move(reporter));
  }
  Result<void> Start(const Context&) override { return Ok(); }
  void Stop(runtime::StopCompletion done) override { done.Done(); }

  std::map<std::string, std::shared_ptr<Reporter>> Reporters() const {
    std::lock_guard lock(mu_);
    return reporters_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Reporter>> reporters_;
};

struct FakeRun {
  test::CaptureLogger log;
  FakeClock clock;
  std::shared_ptr<event::Manager> events = std::make_shared<event::Manager>(log.logger);
  std::shared_ptr<RecordingHealthManager> health = std::make_shared<RecordingHealthManager>();
  RunSettings settings;  // fill before Services(): the services carry a copy

  RunServices Services() {
    return RunServices{log.logger, events, health, std::make_shared<const RunSettings>(settings),
                       &clock};
  }
};

}  // namespace fq::model::testing
