/*
 * Builds sample components for a watch master, a file watcher and a memory input, and registers
 * them by name. Each factory creates a run of its own, builds its component from that run's view,
 * and hands component and run together to an `Owning` wrapper, so the two live equally long.
 * Samples therefore share neither folder nor logger, and one can be built again without disturbing
 * another. `RegisterSamples` passes the factories on without calling them.
 */
#include <memory>
#include <string>

#include "fq/graph/inputs/memory.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/inputs/watcher.h"
#include "fq/model/event/manager.h"
#include "samples/samples.h"
#include "support/temp_dir.h"

namespace fq::graph::inputs {
namespace {

// What a sample runs on: a private folder it removes, and the run its component uses.
struct SampleRun {
  // The logger is set first because both the event manager and the run services are built from it.
  SampleRun() {
    logger = std::shared_ptr<runtime::Logger>(runtime::NewDefaultLogger());
    model::RunServices run{logger, std::make_shared<model::event::Manager>(logger),
                           model::NoOpHealthManager(), std::make_shared<const model::RunSettings>(),
                           &SystemClock()};
    view = InputsView::From(
        item::GraphServices{run, std::make_shared<item::Factory>(std::string(item::kSchemaFQ))});
  }
  // Members are destroyed in reverse order, so the folder, declared first, goes last, after the
  // view and the logger.
  test::TempDir folder{"fq-inputs"};
  std::shared_ptr<runtime::Logger> logger;
  InputsView view;
};

// The sample's run and whatever else it holds, kept as long as its component.
std::shared_ptr<const void> Keep(std::shared_ptr<SampleRun> run, std::shared_ptr<void> more) {
  // `more` is declared after `run` and is therefore released first: a stop register or node
  // manager lets go before the logger and folder it was built with.
  struct Kept {
    std::shared_ptr<SampleRun> run;
    std::shared_ptr<void> more;
  };
  return std::make_shared<Kept>(Kept{std::move(run), std::move(more)});
}

// A watcher reports "ok" to the health manager, which holds it only while it runs; as a sample
// it reads "nok" while it does not run.
class WatcherSample final : public Component {
 public:
  explicit WatcherSample(std::shared_ptr<Watcher> w) : w_(std::move(w)) {}
  std::string Name() const override { return w_->Name(); }
  Result<void> Start(const Context& ctx) override { return w_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return w_->Stop(deadline); }
  fq::Health Health() override {
    auto h = w_->Health();
    // Only the status of the copy is overwritten; the rest of the watcher's report passes through
    // unchanged.
    if (!w_->running()) h.Status = std::string(kHealthNOK);
    return h;
  }

 private:
  std::shared_ptr<Watcher> w_;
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
  // The stop register goes in by reference, so it is also given to `Keep`; otherwise it could end
  // with this function while the component still exists.
  auto wm = NewWatchMaster(run->view, *root, nullptr);
  return std::unique_ptr<Component>(
      std::make_unique<Owning<DefaultWatchMaster>>(wm, Keep(run, root)));
}

Result<std::unique_ptr<Component>> FileWatcherSample() {
  auto run = std::make_shared<SampleRun>();
  auto manager = NewDefaultInputNodeManager(run->view, "sample", nullptr);
  model::SourceDef source;
  source.Type = "File";
  // The pattern points into the sample's own folder, and this function writes no file there.
  source.Path = run->folder.Path("*.log");
  auto watcher = NewWatcher(run->view, manager, "sample", source);
  if (!watcher) return std::unexpected(watcher.error());
  return std::unique_ptr<Component>(std::make_unique<Owning<WatcherSample>>(
      std::make_shared<WatcherSample>(std::move(*watcher)), Keep(run, manager)));
}

// `fed` false: a source without its line channel, which cannot start.
Result<std::unique_ptr<Component>> MemoryInputSample(bool fed) {
  auto run = std::make_shared<SampleRun>();
  model::SourceDef source;
  source.Type = "MemoryInput";
  // With `fed` false this channel stays null while the acknowledgement channel is still set, so
  // the missing line channel is the sole difference between the two variants.
  if (fed) source.InputChannel = std::make_shared<Channel<std::string>>(0);
  source.InputAcknowledged = std::make_shared<Channel<std::string>>(0);
  auto tailer = NewMemoryTailer(MemoryRuntime::From(run->view), source, kMemoryInputAddress,
                                std::make_shared<DroppingInputNode>(), {});
  return std::unique_ptr<Component>(std::make_unique<Owning<Component>>(std::move(tailer), run));
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  // The first failed registration ends the function with its error; names registered before it are
  // not taken back here.
  if (auto r = registry.Register("watch_master", {.minimal = WatchMasterSample}); !r) return r;
  if (auto r = registry.Register("file_watcher", {.minimal = FileWatcherSample}); !r) return r;
  return registry.Register("memory_input",
                           {.minimal = [] { return MemoryInputSample(true); },
                            .failing_start = [] { return MemoryInputSample(false); }});
}

}  // namespace fq::graph::inputs
