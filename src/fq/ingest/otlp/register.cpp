/*
 * Supplies the function that builds an "otlp" source's receiver with default options; the file
 * tailer options it is passed are ignored.
 */
#include "fq/ingest/otlp/register.h"

#include "fq/ingest/otlp/receiver.h"
#include "fq/ingest/runtime.h"

namespace fq::ingest::otlp {

TailerFactory OTLPTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    return NewTailerResult{NewTailer(RuntimeFrom(std::move(runtime)), deps.ingester, source),
                           std::nullopt};
  };
}

}  // namespace fq::ingest::otlp
