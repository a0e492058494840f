// The processors of "log_transform" and "output_transform" nodes: an ordered list of field
// edits over the item's data map, "upsert" (the text an expression renders from the item) or
// "delete". The log transform passes the edited item on; the output transform passes on a new
// custom item over the edited map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/expr/manager.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/processors/window_counter.h"
#include "fq/model/health.h"

namespace fq::graph::processors {

using TransformField = config::v3::TransformField;

inline constexpr std::string_view kTransformUpsert = "upsert";
inline constexpr std::string_view kTransformDelete = "delete";

// The transforms' view of the run: the frame's view plus the health manager they register with.
struct ProcessorRuntime : frame::ProcessorView {
  std::shared_ptr<model::HealthManager> health_manager;
  const std::shared_ptr<model::HealthManager>& GetHealthManager() const { return health_manager; }

  static ProcessorRuntime From(const FlowServices& services);
};

using UpdateManagers = std::map<std::string, std::shared_ptr<expr::Manager>, std::less<>>;

// An entry of a transform's list as every item needs it, read once when the transform is made.
struct TransformStep {
  enum class Op : uint8_t { kDelete, kUpsert, kUnsupported };
  Op op = Op::kUnsupported;
  // Upsert: the manager of the entry's expression, nullptr when there is none.
  const expr::Manager* manager = nullptr;
  // Upsert of a text literal: the value every item gets.
  std::optional<Value> constant;
  // Upsert whose path is one segment: the top map's key it sets, so the path is not read again.
  std::optional<std::string> top_key;
};

// The steps of `fields` with the managers of `managers`.
std::vector<TransformStep> MakeTransformSteps(const std::vector<TransformField>& fields,
                                              const UpdateManagers& managers);

// What the transformation engine sees of either transform.
class TransformationProcessor {
 public:
  virtual ~TransformationProcessor() = default;
  virtual runtime::Logger* GetLogger() const = 0;
  virtual const UpdateManagers& GetUpdateManagers() const = 0;
  virtual std::string Name() const = 0;
  // Records a failure; `log` says whether it may be written at error level.
  virtual void TrackErr(const Error& err, bool log) = 0;
  virtual const std::vector<TransformField>& Transformations() const = 0;
  // MakeTransformSteps of Transformations() and GetUpdateManagers(), one step per entry.
  virtual const std::vector<TransformStep>& Steps() const = 0;
  virtual void UpdateProcessedCount(double n) = 0;
  virtual void UpdateProcessedNullsCount(double n) = 0;
};

// One started manager per distinct upsert expression, named "<prefix>-<index>"; the manager of
// the last entry with a given text wins. On a failure the managers made so far are stopped.
Result<UpdateManagers> CreateExpressionManagers(std::string_view prefix,
                                                const std::vector<TransformField>& fields);

// Applies every entry in order to `data`; stops at the first refused edit (the edits before it
// stay).
Result<void> ApplyTransforms(const Context& ctx, TransformationProcessor& processor,
                             ValueMap& data);

// The parts both transforms share.
struct TransformParts {
  std::vector<TransformField> transformations;
  UpdateManagers update_managers;
  std::shared_ptr<metrics::Counter> processed_nulls_counter;
  ErrorWindow last_ten_min_errors;
  std::shared_ptr<model::HealthManager> health_mgr;
};

class TransformBase : public frame::StreamProcessor,
                      public TransformationProcessor,
                      public std::enable_shared_from_this<TransformBase> {
 public:
  TransformBase(frame::Frame f, TransformParts parts);

  std::string Name() const override { return StreamProcessor::Name(); }
  runtime::Logger* GetLogger() const override { return &logger(); }
  const UpdateManagers& GetUpdateManagers() const override { return parts_.update_managers; }
  void TrackErr(const Error& err, bool log) override;
  const std::vector<TransformField>& Transformations() const override {
    return parts_.transformations;
  }
  const std::vector<TransformStep>& Steps() const override { return steps_; }
  void UpdateProcessedCount(double n) override;
  void UpdateProcessedNullsCount(double n) override { parts_.processed_nulls_counter->Add(n); }

 protected:
  // Registers with the health manager on its own, beside the node's registration.
  void AfterStart(const Context& ctx) override;
  void BeforeStop(const Context& ctx) override;
  void AddHealth(ValueMap& metrics) override;

 private:
  const TransformParts parts_;
  metrics::Counter* const processed_;  // the frame's "processed_count"
  metrics::RateWindow* const processed_window_;  // its window, nullptr when it has none
  const std::vector<TransformStep> steps_;
};

class LogTransform final : public TransformBase {
 public:
  using TransformBase::TransformBase;
  ProcessResult Process(const Context& ctx, item::Item& item) override;
};

class OutputTransform final : public TransformBase {
 public:
  using TransformBase::TransformBase;
  ProcessResult Process(const Context& ctx, item::Item& item) override;
};

// Fail with the expression managers' error for an upsert whose expression does not build.
Result<std::shared_ptr<LogTransform>> NewLogTransform(const ProcessorRuntime& runtime,
                                                      std::string_view node_name,
                                                      const std::vector<TransformField>& fields);
Result<std::shared_ptr<OutputTransform>> NewOutputTransform(
    const ProcessorRuntime& runtime, std::string_view node_name,
    const std::vector<TransformField>& fields);

}  // namespace fq::graph::processors
