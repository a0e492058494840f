#include "fq/ingest/local/factories.h"

#include "fq/ingest/ingester.h"
#include "fq/ingest/local/demo.h"
#include "fq/ingest/local/docker.h"
#include "fq/ingest/local/eventlog.h"
#include "fq/ingest/local/exec.h"

namespace fq::ingest::local {
namespace {

NewTailerResult Failed(Error err) { return NewTailerResult{nullptr, std::move(err)}; }

}  // namespace

TailerFactory DockerTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source,
            const std::vector<file::TailerOption>&) -> NewTailerResult {
    auto made = NewDockerTailer(RuntimeFrom(std::move(runtime)), deps.ingester, source);
    if (!made) return Failed(made.error());
    return NewTailerResult{std::move(*made), std::nullopt};
  };
}

TailerFactory ExecTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    return NewTailerResult{NewExecTailer(RuntimeFrom(std::move(runtime)), deps.ingester, source),
                           std::nullopt};
  };
}

TailerFactory DemoTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    return NewTailerResult{NewDemoTailer(RuntimeFrom(std::move(runtime)), deps.ingester, source),
                           std::nullopt};
  };
}

TailerFactory EventLogTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    // The input keeps the logger, which the runtime view owns.
    auto& logger = runtime->Logger();
    struct Kept {
      std::shared_ptr<const ingest::FactoryView> runtime;
      std::shared_ptr<EventLogTailer> tailer;
    };
    auto kept = std::make_shared<Kept>(
        Kept{runtime, NewEventLogTailer(deps.ingester, logger, source, nullptr, SystemClock())});
    return NewTailerResult{std::shared_ptr<Tailer>(kept, kept->tailer.get()), std::nullopt};
  };
}

}  // namespace fq::ingest::local
