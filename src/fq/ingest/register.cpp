#include "fq/ingest/register.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/runtime.h"
#include "fq/model/event/manager.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"

namespace fq::ingest {
namespace {

// A private folder that the sample owns and removes.
struct SampleFolder {
  SampleFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fq-ingest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~SampleFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The sample owns what the component runs on: its folder, logger and runtime view.
template <class C>
class Owned final : public Component {
 public:
  Owned(std::shared_ptr<SampleFolder> folder, std::shared_ptr<const void> keep,
        std::shared_ptr<C> component)
      : folder_(std::move(folder)), keep_(std::move(keep)), component_(std::move(component)) {}
  ~Owned() override { (void)component_->Stop(Context()); }
  std::string Name() const override { return component_->Name(); }
  Result<void> Start(const Context& ctx) override { return component_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return component_->Stop(deadline); }
  fq::Health Health() override { return component_->Health(); }

 private:
  std::shared_ptr<SampleFolder> folder_;
  std::shared_ptr<const void> keep_;
  std::shared_ptr<C> component_;
};

std::shared_ptr<const Runtime> SampleRuntime() {
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  model::RunServices run{logger, std::make_shared<model::event::Manager>(logger),
                         model::NoOpHealthManager(), std::make_shared<const model::RunSettings>(),
                         &SystemClock()};
  return RuntimeFrom(std::move(run));
}

Result<std::unique_ptr<Component>> CursorSample() {
  auto folder = std::make_shared<SampleFolder>();
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  auto store = cursor::NewProvider(folder->path, "cursor.json", std::chrono::seconds(10), logger);
  if (!store) return std::unexpected(store.error());
  return std::unique_ptr<Component>(
      std::make_unique<Owned<cursor::Provider>>(folder, logger, std::move(*store)));
}

// A file tailer on a file of the sample's folder; `missing` names a file that does not exist,
// which a notified trigger cannot watch.
Result<std::unique_ptr<Component>> TailerSample(bool notifications, bool missing) {
  auto folder = std::make_shared<SampleFolder>();
  model::SourceDef source;
  source.Type = "File";
  source.Path = folder->path + "/sample.log";
  if (!missing) std::ofstream(source.Path) << "one\n";
  auto runtime = SampleRuntime();
  auto tailer = file::NewTailer(runtime, std::make_shared<NoOpIngester>(), nullptr, nullptr,
                                nullptr, source, notifications, /*forwarding=*/false, {});
  return std::unique_ptr<Component>(
      std::make_unique<Owned<file::Tailer>>(folder, runtime, std::move(tailer)));
}

template <class T>
Result<std::unique_ptr<Component>> TriggerSample(bool missing) {
  auto folder = std::make_shared<SampleFolder>();
  const std::string path = folder->path + "/sample.log";
  if (!missing) std::ofstream(path) << "one\n";
  auto runtime = SampleRuntime();
  std::shared_ptr<T> trigger;
  if constexpr (std::is_same_v<T, file::NotifiedTrigger>) {
    trigger = std::make_shared<T>(*runtime, path);
  } else {
    trigger = std::make_shared<T>(runtime->Logger(), runtime->GetClock());
  }
  return std::unique_ptr<Component>(
      std::make_unique<Owned<T>>(folder, runtime, std::move(trigger)));
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  if (auto r = registry.Register("cursor_provider", {.minimal = CursorSample}); !r) return r;
  if (auto r = registry.Register("file_tailer",
                                 {.minimal = [] { return TailerSample(false, false); },
                                  // A notified tailer cannot watch a file that does not exist.
                                  .failing_start = [] { return TailerSample(true, true); }});
      !r) {
    return r;
  }
  if (auto r = registry.Register(
          "scheduled_trigger",
          {.minimal = [] { return TriggerSample<file::ScheduledTrigger>(false); }});
      !r) {
    return r;
  }
  return registry.Register(
      "notified_trigger",
      {.minimal = [] { return TriggerSample<file::NotifiedTrigger>(false); },
       .failing_start = [] { return TriggerSample<file::NotifiedTrigger>(true); }});
}

Result<void> RegisterTailers(TailerRegistry& registry) {
  for (const char* type : {"File", "K8s", "ECS"}) {
    if (auto r = registry.Register(type, FileTailerFactory()); !r) return r;
  }
  return Ok();
}

}  // namespace fq::ingest
