// The contract of every first-generation input, the input that does nothing, and the metric
// manager through which an input reports its own per-source metrics.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/component.h"
#include "fq/model/ingest.h"
#include "fq/model/observation.h"
#include "fq/model/pusher.h"
#include "fq/model/source_def.h"

namespace fq::ingest {

// An input: a long-lived component with a name, start, stop and health.
class Tailer : public Component {};

class NoOpTailer final : public Tailer {
 public:
  std::string Name() const override { return "NoOpTailer"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  fq::Health Health() override { return fq::Health{std::string(kHealthOK), {}}; }
};

// What the metric manager takes of the run: the backend pusher.
class MetricManagerRuntime {
 public:
  virtual ~MetricManagerRuntime() = default;
  virtual std::shared_ptr<model::InternalPusher> FQPusher() const = 0;
};

// Sends one observation per call with the source's attributes (Source the source's name,
// SourceName its short group name, SourceType its type).
class MetricManager final : public model::InputMetricManager {
 public:
  MetricManager(std::shared_ptr<const MetricManagerRuntime> runtime,
                const model::SourceDef& source);
  Result<void> SendMetric(std::string_view metric_name, std::string_view stat_type,
                          std::chrono::system_clock::time_point at, double value) override;
  const model::ObservationAttributes& source_attributes() const { return source_attr_; }

 private:
  std::shared_ptr<const MetricManagerRuntime> runtime_;
  model::ObservationAttributes source_attr_;
};

std::shared_ptr<MetricManager> NewMetricManager(std::shared_ptr<const MetricManagerRuntime> runtime,
                                                const model::SourceDef& source);

}  // namespace fq::ingest
