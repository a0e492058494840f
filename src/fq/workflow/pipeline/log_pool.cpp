#include "fq/workflow/pipeline/log_pool.h"

namespace fq::workflow::pipeline {

Result<std::shared_ptr<LogObjectPool>> LogObjectPool::New(std::string_view name) {
  auto pool = poolext::ObjectPool<model::Log>::New(
      name, [] { return std::make_unique<model::Log>(); },
      [](model::Log& log) {
        // Everything a later CopyTo does not overwrite is cleared too: a reused record must not
        // skip processors or keep another line's object or acknowledgement alive.
        log.RawData.clear();
        log.Fields.reset();
        log.Metadata.reset();
        log.Object = Value();
        log.LastProcessorIndex = 0;
        log.CleanupFn = nullptr;
        log.Ack.reset();  // a record in the pool holds no line back
      });
  if (!pool) return std::unexpected(pool.error());
  return std::shared_ptr<LogObjectPool>(new LogObjectPool(std::move(*pool)));
}

ptypes::LogPtr LogObjectPool::Get() {
  model::Log* log = pool_->Get().release();
  log->CleanupFn = this;
  return ptypes::LogPtr(log);
}

void LogObjectPool::Recycle(model::Log& record) {
  pool_->Put(std::unique_ptr<model::Log>(&record));
}

model::Health LogObjectPool::Health() {
  auto h = pool_->Health();
  return model::Health{h.status, h.metrics};
}

}  // namespace fq::workflow::pipeline
