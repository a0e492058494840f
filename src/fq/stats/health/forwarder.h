// Hands every health report to the health pushers by name: the backend pusher as "default",
// or the destination of a workflow that takes the agent's component health in its place.
//
//   auto forwarder = std::make_shared<Forwarder>(logger);
//   forwarder->AddPusher("default", backend_pusher);
//   forwarder->OverridePusher("default", workflow_pusher);  // from now on instead
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::stats::health {

class Forwarder final : public model::HealthForwarder {
 public:
  // `logger` must outlive the forwarder.
  explicit Forwarder(runtime::Logger& logger) : logger_(logger) {}

  // Calls every pusher in turn with the same entries; a failing pusher is logged and the
  // others still run. An empty list calls nobody.
  void Forward(const Context& ctx, const std::vector<model::HealthEntry>& entries) override;
  // Keeps an existing pusher of that name.
  void AddPusher(std::string_view name, std::shared_ptr<model::HealthPusher> pusher);
  // Replaces an existing pusher of that name.
  void OverridePusher(std::string_view name, std::shared_ptr<model::HealthPusher> pusher);

 private:
  runtime::Logger& logger_;
  // Held across Forward, so that a change during a report takes effect from the next one.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<model::HealthPusher>, std::less<>> pushers_;
};

}  // namespace fq::stats::health
