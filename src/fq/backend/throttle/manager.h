// Whether the backend throttles writes to a store kind: the status is fetched at start and
// every 2 minutes, and the questions answer from the last one without a network call. A failed
// fetch lifts every throttle until the next good one, so data is sent rather than lost.
//
//   auto m = std::make_shared<Manager>(ctx, view, "AgentRunner");
//   m->Start(ctx);              // one fetch in the caller's task, then the poll
//   if (m->IsS3Throttled()) ... // true only for a sample rate of exactly 0
//   m->Stop(deadline);
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/model/backend_services.h"
#include "fq/model/health.h"

namespace fq::runtime {
class Logger;
}

namespace fq::backend::throttle {

inline constexpr Duration kPollInterval = std::chrono::seconds(120);

// What the manager takes of its run.
struct ThrottleView {
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::HealthManager> health;  // the do-nothing one when null
  runtime::Logger* logger = nullptr;             // the process logger when null
  Clock* clock = nullptr;                        // the system clock when null
};

class Manager final : public model::ThrottleManager,
                      public model::Reporter,
                      public std::enable_shared_from_this<Manager> {
 public:
  // `ctx` carries every backend request of the manager.
  Manager(Context ctx, ThrottleView rt, std::string_view name);
  ~Manager() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  bool IsElasticThrottled() override { return Throttled("elastic"); }
  bool IsInfluxThrottled() override { return Throttled("influxdb"); }
  bool IsS3Throttled() override { return Throttled("aws:s3"); }

 private:
  bool Throttled(std::string_view kind);
  void Fetch();
  void Run();

  const std::string name_;
  Context ctx_;
  ThrottleView rt_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::atomic<int32_t> running_{0};
  std::shared_mutex status_mu_;
  std::optional<model::OrgThrottleStatus> status_;
  CancelFunc stop_;
  Task task_;
};

// The manager as a component (for the registry).
class ManagerComponent final : public Component {
 public:
  explicit ManagerComponent(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  std::string Name() const override { return manager_->Name(); }
  Result<void> Start(const Context& ctx) override { return manager_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return manager_->Stop(deadline); }
  fq::Health Health() override { return manager_->Health(); }

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace fq::backend::throttle
