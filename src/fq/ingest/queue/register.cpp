/*
 * Fits the two queue readers to the common factory signature: each function returns a captureless
 * lambda that narrows the run's view to its reader's own runtime.
 */
#include "fq/ingest/queue/register.h"

#include "fq/ingest/queue/kafka.h"
#include "fq/ingest/queue/nats.h"
#include "fq/ingest/runtime.h"

namespace fq::ingest::queue {

TailerFactory NatsTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    // File options go unnamed and unused, and the result's second field stays empty.
    return NewTailerResult{NewNatsTailer(NatsRuntimeFrom(std::move(runtime)), deps.ingester, source),
                           std::nullopt};
  };
}

TailerFactory KafkaTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    // Unlike the NATS reader, this one also takes the generator.
    return NewTailerResult{
        NewKafkaTailer(KafkaRuntimeFrom(std::move(runtime)), deps.ingester, deps.generator, source),
        std::nullopt};
  };
}

}  // namespace fq::ingest::queue
