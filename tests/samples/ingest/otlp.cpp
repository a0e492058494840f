#include "fq/ingest/ingester.h"
#include "fq/ingest/otlp/receiver.h"
#include "fq/ingest/runtime.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::otlp {
namespace {

Result<std::unique_ptr<Component>> Sample(std::string data_type) {
  model::SourceDef source;
  source.Type = "otlp";
  source.Tag = "sample";
  source.Listen = "127.0.0.1";
  source.Port = 0;
  source.DataType = std::move(data_type);
  auto tailer =
      NewTailer(RuntimeFrom(SampleFactoryView()), std::make_shared<NoOpIngester>(), source);
  // The component test owns the sample alone; a shared owner keeps shared_from_this working.
  return std::unique_ptr<Component>(std::make_unique<Owning<Tailer>>(std::move(tailer)));
}

}  // namespace

ComponentSamples OTLPTailerSamples() {
  return {.minimal = [] { return Sample(std::string(kLogType)); },
          .failing_start = [] { return Sample("otlp_profile"); }};
}

}  // namespace fq::ingest::otlp
