// Several child histograms that report together: one shared tick rolls every child up and
// hands everything they reported in that pass to the owner's collector in one EnqueueAll.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/component.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/histogram/histogram.h"

namespace fq::metrics::histogram {

// Keeps the last value reported under each statistic name until the next Peek.
class StatCollectorWithResetAfterPeek final : public StatCollector {
 public:
  void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override;
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<KeyVal>& attrs) override;
  // Everything since the last Peek; each statistic is returned by one Peek only.
  std::optional<std::map<std::string, std::shared_ptr<Stat>>> Peek() override;

 private:
  std::mutex stats_mu_;
  std::map<std::string, std::shared_ptr<Stat>> stats_;
};

struct ObservationTags {
  // Absent for an empty attribute list.
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::map<std::string, model::TagMetadata>> metadata;
  std::string name_override;
};

// Every attribute but the name override becomes a tag of type "metric_dimension" (a later
// attribute of the same key wins); the override is the last one's value.
ObservationTags StatAttrsToObservationTags(const std::vector<KeyVal>& attrs);

inline constexpr std::string_view kMetricDimensionTagType = "metric_dimension";

struct ChildDef {
  // Also the child's name.
  std::string stat_prefix;
  std::vector<LayerDef> defs;
  std::vector<Option> options;
};

class MultiHistogram final : public Component {
 public:
  ~MultiHistogram() override;

  std::string Name() const override { return name_; }
  // Starts every child and the shared task. Idempotent.
  Result<void> Start() override;
  // Ends the shared task (waiting until the deadline), then stops every child. Idempotent.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // Routes the value to the child of that prefix through the shared task; unknown prefixes
  // are dropped there. Dropped (and counted) while not running.
  void RecordValue(const std::string& stat_prefix, double value);
  // Routes what is queued, rolls every child up and hands their reports over, on the caller's
  // task.
  void Rollup(bool force);
  void AddBatch(const std::string& stat_prefix, const std::map<std::string, float>& stats,
                std::shared_ptr<const DDSketch> sketch);

  // The children by prefix (those that could be made).
  std::vector<std::string> ChildPrefixes() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<MultiHistogram>> NewMultiHistogram(const HistogramRuntime&,
                                                                   std::string,
                                                                   std::vector<ChildDef>,
                                                                   std::shared_ptr<StatCollector>,
                                                                   std::vector<KeyVal>);
  MultiHistogram() = default;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// Every child's second layer must have the same resolution: it is the shared tick. A child
// that cannot be made is logged and left out. `runtime` must outlive the result.
Result<std::unique_ptr<MultiHistogram>> NewMultiHistogram(const HistogramRuntime& runtime,
                                                          std::string name,
                                                          std::vector<ChildDef> children,
                                                          std::shared_ptr<StatCollector> collector,
                                                          std::vector<KeyVal> custom_attrs = {});

}  // namespace fq::metrics::histogram
