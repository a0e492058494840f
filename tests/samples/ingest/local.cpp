#include "fq/ingest/ingester.h"
#include "fq/ingest/local/demo.h"
#include "fq/ingest/local/docker.h"
#include "fq/ingest/local/eventlog.h"
#include "fq/ingest/local/exec.h"
#include "fq/model/event/manager.h"
#include "fq/runtime/logger.h"
#include "samples/ingest/samples.h"

namespace fq::ingest::local {
namespace {

// An engine with no containers: every log request is refused.
class NoEngine final : public platform::docker::Client {
 public:
  Result<std::string> Ping(const Context&) override { return std::string("1.43"); }
  Result<std::vector<platform::docker::Container>> ContainerList(const Context&) override {
    return std::vector<platform::docker::Container>{};
  }
  Result<std::shared_ptr<fq::net::Body>> ContainerLogs(
      const Context&, std::string_view id, const platform::docker::LogsOptions&) override {
    return Errorf("No such container: %s", id);
  }
  Result<platform::docker::StatsSample> ContainerStatsOnce(const Context&,
                                                           std::string_view id) override {
    return Errorf("No such container: %s", id);
  }
};

// An event log that never has a record.
class QuietLog final : public platform::eventlog::Reader {
 public:
  Result<void> Open(const platform::eventlog::State&) override { return Ok(); }
  Result<std::vector<platform::eventlog::Record>> Read() override {
    return std::vector<platform::eventlog::Record>{};
  }
  Result<void> Close() override { return Ok(); }
};

}  // namespace

ComponentSamples DockerTailerSamples() {
  return {.minimal = []() -> Result<std::unique_ptr<Component>> {
    auto runtime = SampleFactoryView();
    model::SourceDef source;
    source.Type = "Docker";
    source.ContainerID = "c0ffee";
    auto made = NewDockerTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), source, [] {
      return Result<std::shared_ptr<platform::docker::Client>>(std::make_shared<NoEngine>());
    });
    if (!made) return made.error();
    return std::unique_ptr<Component>(
        std::make_unique<Owning<DockerTailer>>(std::move(*made), runtime));
  }};
}

ComponentSamples ExecTailerSamples() {
  auto sample = [](Duration interval) -> Result<std::unique_ptr<Component>> {
    auto runtime = SampleFactoryView();
    model::SourceDef source;
    source.Type = "Exec";
    source.ExecName = "sample";
    source.ExecCommand = "true";
    source.ExecInterval = interval;
    auto tailer = NewExecTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), source);
    return std::unique_ptr<Component>(std::make_unique<Owning<ExecTailer>>(tailer, runtime));
  };
  return {.minimal = [sample] { return sample(std::chrono::hours(1)); },
          // A schedule without a positive interval is refused.
          .failing_start = [sample] { return sample(Duration(0)); }};
}

ComponentSamples DemoTailerSamples() {
  return {.minimal = []() -> Result<std::unique_ptr<Component>> {
    auto runtime = SampleFactoryView();
    model::SourceDef source;
    source.Type = "Demo";
    source.DemoName = "sample";
    source.DemoSpeed = std::chrono::seconds(1);
    source.DemoErrorInterval = std::chrono::minutes(1);
    source.DemoErrorCount = 2;
    auto tailer = NewDemoTailer(RuntimeFrom(runtime), std::make_shared<NoOpIngester>(), source);
    return std::unique_ptr<Component>(std::make_unique<Owning<DemoTailer>>(tailer, runtime));
  }};
}

ComponentSamples EventLogTailerSamples() {
  auto sample = [](bool quiet) -> Result<std::unique_ptr<Component>> {
    auto runtime = SampleFactoryView();
    model::SourceDef source;
    source.Type = "WinEvent";
    source.Path = "Application";
    platform::eventlog::ReaderMaker maker = nullptr;
    if (quiet) {
      maker = [](const platform::eventlog::Settings&)
          -> Result<std::unique_ptr<platform::eventlog::Reader>> {
        return std::unique_ptr<platform::eventlog::Reader>(std::make_unique<QuietLog>());
      };
    }
    auto tailer =
        NewEventLogTailer(std::make_shared<NoOpIngester>(), runtime->Logger(), source, maker);
    return std::unique_ptr<Component>(std::make_unique<Owning<EventLogTailer>>(tailer, runtime));
  };
  // This system has no event log: the system's reader cannot be made.
  return {.minimal = [sample] { return sample(true); },
          .failing_start = [sample] { return sample(false); }};
}

}  // namespace fq::ingest::local
