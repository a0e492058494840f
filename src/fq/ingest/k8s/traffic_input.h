// The Kubernetes traffic input (source type "K8sTraffic"): this platform has no traffic tracer,
// so the input produces nothing; it lets a configuration that names the source start, show a
// healthy component and stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::k8s {

inline constexpr std::string_view kTrafficTailerName = "k8s-traffic-tailer";

class TrafficTailer final : public Tailer,
                            public model::Reporter,
                            public std::enable_shared_from_this<TrafficTailer> {
 public:
  TrafficTailer(std::shared_ptr<model::HealthManager> health, runtime::Logger& logger,
                std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source)
      : health_(std::move(health)),
        logger_(logger),
        ingester_(std::move(ingester)),
        source_(source) {}
  ~TrafficTailer() override;

  std::string Name() const override { return std::string(kTrafficTailerName); }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  std::shared_ptr<model::HealthManager> health_;
  runtime::Logger& logger_;
  std::shared_ptr<model::Ingester> ingester_;  // kept, never called
  model::SourceDef source_;                    // kept, not read
  std::atomic<bool> running_ = false;
  std::mutex mu_;
  CancelFunc stop_;
  Task idle_;
};

std::shared_ptr<TrafficTailer> NewTrafficTailer(std::shared_ptr<model::HealthManager> health,
                                                runtime::Logger& logger,
                                                std::shared_ptr<model::Ingester> ingester,
                                                const model::SourceDef& source);

}  // namespace fq::ingest::k8s
