/*
 * Turns one metric value into a batch of one group with one observation and pushes it to the
 * backend. The source's identity is captured at construction and copied into each send.
 */
#include "fq/ingest/tailer.h"

namespace fq::ingest {

MetricManager::MetricManager(std::shared_ptr<const MetricManagerRuntime> runtime,
                             const model::SourceDef& source)
    : runtime_(std::move(runtime)) {
  source_attr_.Source = source.Name();
  source_attr_.SourceName = source.ShortGroupName();
  source_attr_.SourceType = source.Type;
}

Result<void> MetricManager::SendMetric(std::string_view metric_name, std::string_view stat_type,
                                       std::chrono::system_clock::time_point at, double value) {
  // A new copy per call keeps source_attr_ free of metric names, and a batch still held elsewhere
  // is not changed by the next call.
  auto attributes = std::make_shared<model::ObservationAttributes>(source_attr_);
  attributes->Name = metric_name;
  attributes->StatType = stat_type;
  auto observation = std::make_shared<model::Observation>();
  // Nanoseconds since the epoch: 1.5 seconds after it becomes 1500000000.
  observation->Timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  observation->FloatValue = value;
  auto group = std::make_shared<model::ObservationGroup>();
  group->Observations.push_back(std::move(observation));
  group->Attributes = std::move(attributes);
  model::Observations batch;
  batch.Groups.push_back(std::move(group));
  auto pusher = runtime_->FQPusher();
  // Without a pusher the value is dropped and the call still succeeds.
  if (pusher == nullptr) return Ok();
  return pusher->BatchPush(batch);
}

std::shared_ptr<MetricManager> NewMetricManager(std::shared_ptr<const MetricManagerRuntime> runtime,
                                                const model::SourceDef& source) {
  return std::make_shared<MetricManager>(std::move(runtime), source);
}

}  // namespace fq::ingest
