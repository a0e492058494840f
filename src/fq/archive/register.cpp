#include "fq/archive/register.h"

#include <memory>

#include "fq/archive/reporter.h"
#include "fq/archive/split_writer.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"

namespace fq::archive {
namespace {

// The sample's run: a quiet logger, no event or health services, the system clock.
Runtime SampleRuntime() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  Runtime rt;
  rt.logger = std::move(logger);
  rt.event_manager = std::make_shared<model::NoOpEventMgr>();
  rt.health_manager = std::make_shared<model::NoOpHealthManagerImpl>();
  rt.host = "sample-host";
  return rt;
}

// Keeps the component and what it was made of together.
template <class C>
class Holder final : public Component {
 public:
  explicit Holder(std::shared_ptr<C> c) : c_(std::move(c)) {}
  std::string Name() const override { return c_->Name(); }
  Result<void> Start(const Context& ctx) override { return c_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return c_->Stop(deadline); }
  fq::Health Health() override { return c_->Health(); }

 private:
  std::shared_ptr<C> c_;
};

Result<std::unique_ptr<Component>> ReporterSample() {
  const Runtime rt = SampleRuntime();
  WriterConfig c;
  c.InitSize = 1024;
  auto writer = NewLogEncodeCompressBinaryWriter(rt.logger, std::move(c));
  if (!writer) return writer.error();
  auto r = NewArchiveReporter(rt, "sample", std::make_shared<model::NoOpFQPusher>(),
                              std::shared_ptr<ArchiveWriter>(std::move(*writer)), "json", "gzip");
  return std::unique_ptr<Component>(new Holder<ArchiveReporter>(std::move(r)));
}

Result<std::unique_ptr<Component>> SplitWriterSample() {
  auto w = NewPathPrefixSplitWriter(SampleRuntime(), {}, "%s", {"Tag"},
                                    std::make_shared<model::NoOpFQPusher>());
  return std::unique_ptr<Component>(new Holder<PathPrefixSplitWriter>(std::move(w)));
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  // Neither can fail to start: their tasks only tick.
  if (auto r = registry.Register("archive_reporter", {.minimal = ReporterSample}); !r) return r;
  return registry.Register("path_prefix_split_writer", {.minimal = SplitWriterSample});
}

}  // namespace fq::archive
