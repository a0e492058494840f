// The destinations of one first-generation workflow as a single destination: batches go to all
// of them at once, alerts and health entries to one after the other, and statistics and stops
// are combined.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/metrics/instruments.h"
#include "fq/metrics/registry.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"

namespace fq::output {

class MultiPusher final : public model::StoppablePusher {
 public:
  Result<void> BatchPush(const model::Observations& batch) override;
  model::Features Features() const override;
  std::string Name() const override { return name_; }
  Result<void> SaveAlert(const model::AlertRecord& alert,
                         const model::ObservationAttributes& attributes) override;
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  int64_t TotalBytes() const override;
  // The members belong to the run's destination map, which starts each of them; the fan-out
  // has nothing of its own to start.
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context& deadline) override;

  const std::vector<std::shared_ptr<metrics::Gauge>>& gauges() const { return gauges_; }

 private:
  friend std::unique_ptr<MultiPusher> NewMultiPusher(
      std::string_view, std::vector<std::shared_ptr<model::StoppablePusher>>,
      const metrics::GaugeRuntime&, std::shared_ptr<metrics::R>, std::shared_ptr<runtime::Logger>);
  MultiPusher() = default;

  std::vector<std::shared_ptr<model::StoppablePusher>> pushers_;
  std::string name_;
  std::vector<std::shared_ptr<metrics::Gauge>> gauges_;
  std::shared_ptr<metrics::R> registry_;
  std::shared_ptr<runtime::Logger> logger_;
};

// One gauge "agent.workflows.<name>.pushers.<kind>" per pusher is registered in `registry`
// (the process-wide one when null) until Stop.
std::unique_ptr<MultiPusher> NewMultiPusher(
    std::string_view name, std::vector<std::shared_ptr<model::StoppablePusher>> pushers,
    const metrics::GaugeRuntime& gauges, std::shared_ptr<metrics::R> registry = nullptr,
    std::shared_ptr<runtime::Logger> logger = nullptr);

// The kind of a pusher as gauge labels write it: its class name without namespaces.
std::string PusherKind(const model::StoppablePusher& pusher);

}  // namespace fq::output
