#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fq/graph/inputs/memory.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/inputs/watcher.h"
#include "fq/model/event/manager.h"
#include "samples/samples.h"

namespace fq::graph::inputs {
namespace {

// What a sample runs on: a private folder it removes, and the run its component uses.
struct SampleRun {
  SampleRun() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fq-inputs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) folder = tmpl;
    logger = std::shared_ptr<runtime::Logger>(runtime::NewDefaultLogger());
    model::RunServices run{logger, std::make_shared<model::event::Manager>(logger),
                           model::NoOpHealthManager(), std::make_shared<const model::RunSettings>(),
                           &SystemClock()};
    view = InputsView::From(
        item::GraphServices{run, std::make_shared<item::Factory>(std::string(item::kSchemaFQ))});
  }
  ~SampleRun() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::string folder;
  std::shared_ptr<runtime::Logger> logger;
  InputsView view;
};

// Keeps the sample's run alive for as long as its component.
class Owned final : public Component {
 public:
  Owned(std::shared_ptr<SampleRun> run, std::shared_ptr<void> keep,
        std::shared_ptr<Component> component)
      : run_(std::move(run)), keep_(std::move(keep)), component_(std::move(component)) {}
  ~Owned() override { (void)component_->Stop(Context()); }
  std::string Name() const override { return component_->Name(); }
  Result<void> Start(const Context& ctx) override { return component_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return component_->Stop(deadline); }
  fq::Health Health() override { return component_->Health(); }

 private:
  std::shared_ptr<SampleRun> run_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<Component> component_;
};

// An input node that drops what it is given.
class DroppingInputNode final : public graph::InputNode {
 public:
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "sample"; }
  void Process(const Context&, item::Item&) override {}
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
};

Result<std::unique_ptr<Component>> WatchMasterSample() {
  auto run = std::make_shared<SampleRun>();
  std::shared_ptr<runtime::StopRegister> root =
      runtime::NewStopRegister("sample", std::chrono::seconds(1), *run->logger);
  auto wm = NewWatchMaster(run->view, *root, nullptr);
  return std::unique_ptr<Component>(std::make_unique<Owned>(run, root, wm));
}

Result<std::unique_ptr<Component>> FileWatcherSample() {
  auto run = std::make_shared<SampleRun>();
  auto manager = NewDefaultInputNodeManager(run->view, "sample", nullptr);
  model::SourceDef source;
  source.Type = "File";
  source.Path = run->folder + "/*.log";
  auto watcher = NewWatcher(run->view, manager, "sample", source);
  if (!watcher) return std::unexpected(watcher.error());
  return std::unique_ptr<Component>(std::make_unique<Owned>(
      run, manager, std::make_shared<WatcherComponent>(std::move(*watcher))));
}

// `fed` false: a source without its line channel, which cannot start.
Result<std::unique_ptr<Component>> MemoryInputSample(bool fed) {
  auto run = std::make_shared<SampleRun>();
  model::SourceDef source;
  source.Type = "MemoryInput";
  if (fed) source.InputChannel = std::make_shared<Channel<std::string>>(0);
  source.InputAcknowledged = std::make_shared<Channel<std::string>>(0);
  auto tailer = NewMemoryTailer(MemoryRuntime::From(run->view), source, kMemoryInputAddress,
                                std::make_shared<DroppingInputNode>(), {});
  return std::unique_ptr<Component>(std::make_unique<Owned>(run, nullptr, std::move(tailer)));
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = registry.Register("watch_master", {.minimal = WatchMasterSample}); !r) return r;
  if (auto r = registry.Register("file_watcher", {.minimal = FileWatcherSample}); !r) return r;
  return registry.Register("memory_input",
                           {.minimal = [] { return MemoryInputSample(true); },
                            .failing_start = [] { return MemoryInputSample(false); }});
}

}  // namespace fq::graph::inputs
