// The processor of "threshold" nodes: watches the metric items a filter selects and raises a
// signal item when a condition over the metric's value holds, optionally only after that many
// matching items in a row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/expr/program.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/processors/window_counter.h"

namespace fq::graph::processors {

using ThresholdRuntime = frame::ProcessorView;

// Makes anomaly-capture identifiers for signals.
class FqacIDGenerator {
 public:
  virtual ~FqacIDGenerator() = default;
  virtual std::string Generate() = 0;
};

// Six decimal digits from the system's random source.
class DefaultFqacIDGenerator final : public FqacIDGenerator {
 public:
  std::string Generate() override;
};

class Threshold final : public frame::StreamProcessor {
 public:
  Threshold(frame::Frame f, std::string filter_expression, std::string condition_expression,
            std::shared_ptr<expr::Program> filter_mgr, std::shared_ptr<expr::Program> condition_mgr,
            std::unique_ptr<FqacIDGenerator> signal_id_generator, int64_t consecutive_limit,
            ErrorWindow errors);

  ProcessResult Process(const Context& ctx, item::Item& item) override;

  // The shared count of matching items in a row.
  int64_t CurrentConsecutiveCount() const { return current_consecutive_count_.load(); }

 protected:
  void AfterStart(const Context& ctx) override;
  void AddHealth(ValueMap& metrics) override;

 private:
  std::unique_ptr<item::Item> ProcessMetricItem(item::MetricItem& metric);
  Result<std::unique_ptr<item::Item>> CreateAlertItemFromMetric(item::MetricItem& metric,
                                                                double value, int64_t count);
  void TrackErr(const Error& err);

  const std::string filter_expression_;
  const std::string condition_expression_;
  const std::shared_ptr<expr::Program> filter_mgr_;
  const std::shared_ptr<expr::Program> condition_mgr_;
  const std::unique_ptr<FqacIDGenerator> signal_id_generator_;
  const int64_t consecutive_limit_;
  // One count per node, shared by every task that delivers into it.
  std::atomic<int64_t> current_consecutive_count_{0};
  const ErrorWindow last_ten_min_errors_;
};

// Fails with "Failed to create CEL manager for filter expression: %s, err: %v" (or "condition")
// for an expression that does not compile.
Result<std::shared_ptr<Threshold>> NewThreshold(const ThresholdRuntime& runtime,
                                                std::string_view node_name, std::string_view filter,
                                                std::string_view condition, int64_t consecutive);

}  // namespace fq::graph::processors
