// The pool of log records that the pipes of one workflow and source group take the copies for
// their successors from (FQ_LOG_OBJECT_POOL_ENABLED "1").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/pools.h"
#include "fq/model/health.h"
#include "fq/model/log.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::pipeline {

class LogObjectPool final : public model::LogRecycler, public model::Reporter {
 public:
  // Named "<name>-<process-wide sequence number>".
  static Result<std::shared_ptr<LogObjectPool>> New(std::string_view name);

  const std::string& Name() const { return pool_->Name(); }
  // A cleared record whose end (its LogPtr going away) puts it back here. The pool must outlive
  // every record it handed out.
  ptypes::LogPtr Get();
  // Records handed out and not yet back.
  int32_t Size() const { return pool_->Size(); }
  // Status "ok", "running", "component" (the pool's name) and "pool_size".
  model::Health Health() override;

  void Recycle(model::Log& record) override;

 private:
  explicit LogObjectPool(std::unique_ptr<poolext::ObjectPool<model::Log>> pool)
      : pool_(std::move(pool)) {}
  std::unique_ptr<poolext::ObjectPool<model::Log>> pool_;
};

}  // namespace fq::workflow::pipeline
