/*
 * Registers the samples of the ingest components by name. Those for the cursor store, file tailer,
 * triggers and Kubernetes inputs are built here; the others come from sample functions in
 * neighbouring namespaces. A factory here typically makes a private folder or a run, builds the
 * component from it, and wraps both in `Owning` so that what the component refers to lasts as long
 * as it does. `SampleFactoryView` supplies the run and also serves the cloud samples.
 */
#include <fstream>
#include <memory>
#include <string>

#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/k8s/event_input.h"
#include "fq/ingest/k8s/traffic_input.h"
#include "fq/ingest/runtime.h"
#include "fq/model/event/manager.h"
#include "fq/model/health.h"
#include "fq/runtime/logger.h"
#include "samples/ingest/samples.h"
#include "support/temp_dir.h"

namespace fq::ingest {

// Each call makes a new logger, event manager and settings, so samples do not share them; the
// system clock is common to all. A caller whose component takes references out of the view has to
// keep the returned pointer.
std::shared_ptr<const FactoryView> SampleFactoryView() {
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  model::RunServices run{logger, std::make_shared<model::event::Manager>(logger),
                         model::NoOpHealthManager(), std::make_shared<const model::RunSettings>(),
                         &SystemClock()};
  return RuntimeFrom(std::move(run));
}

namespace {

// What a sample keeps beside its component: its folder and its run, the run dropped first.
std::shared_ptr<const void> Keep(std::shared_ptr<test::TempDir> folder,
                                 std::shared_ptr<const void> run) {
  // Members are destroyed in reverse order. Swapping them would remove the folder while the run
  // still exists.
  struct Kept {
    std::shared_ptr<test::TempDir> folder;
    std::shared_ptr<const void> run;
  };
  return std::make_shared<Kept>(Kept{std::move(folder), std::move(run)});
}

Result<std::unique_ptr<Component>> CursorSample() {
  auto folder = std::make_shared<test::TempDir>("fq-ingest");
  std::shared_ptr<runtime::Logger> logger(runtime::NewDefaultLogger());
  auto store =
      cursor::NewProvider(folder->path().string(), "cursor.json", std::chrono::seconds(10), logger);
  if (!store) return std::unexpected(store.error());
  // This sample has no factory view, so the logger takes the place of the run in `Keep`.
  return std::unique_ptr<Component>(
      std::make_unique<Owning<cursor::Provider>>(std::move(*store), Keep(folder, logger)));
}

// A file tailer on a file of the sample's folder; `missing` names a file that does not exist,
// which a notified trigger cannot watch.
Result<std::unique_ptr<Component>> TailerSample(bool notifications, bool missing) {
  auto folder = std::make_shared<test::TempDir>("fq-ingest");
  model::SourceDef source;
  source.Type = "File";
  source.Path = folder->Path("sample.log");
  // The temporary stream is closed at the end of this statement, so the line is written out before
  // the tailer is made.
  if (!missing) std::ofstream(source.Path) << "one\n";
  auto runtime = SampleFactoryView();
  // `notifications` and `missing` are separate flags, but they are used in two pairings: both
  // false for the sample that starts, both true for the one that cannot.
  auto tailer = file::NewTailer(runtime, std::make_shared<NoOpIngester>(), nullptr, nullptr,
                                nullptr, source, notifications, /*forwarding=*/false, {});
  return std::unique_ptr<Component>(
      std::make_unique<Owning<file::Tailer>>(std::move(tailer), Keep(folder, runtime)));
}

// Serves both trigger types, which differ in their constructors. `missing` leaves the file
// unwritten, yet the path is still formed and handed to a notified trigger.
template <class T>
Result<std::unique_ptr<Component>> TriggerSample(bool missing) {
  auto folder = std::make_shared<test::TempDir>("fq-ingest");
  const std::string path = folder->Path("sample.log");
  if (!missing) std::ofstream(path) << "one\n";
  auto runtime = SampleFactoryView();
  std::shared_ptr<T> trigger;
  // `if constexpr` discards the other branch for a given `T`, so each trigger type needs just the
  // constructor its own branch calls. A plain `if` would not compile.
  if constexpr (std::is_same_v<T, file::NotifiedTrigger>) {
    trigger = std::make_shared<T>(*runtime, path);
  } else {
    // A scheduled trigger is given no path, so the file and `missing` have no bearing on how it is
    // built.
    trigger = std::make_shared<T>(runtime->Logger(), runtime->GetClock());
  }
  return std::unique_ptr<Component>(
      std::make_unique<Owning<T>>(std::move(trigger), Keep(folder, runtime)));
}

// A cluster that never answers and an engine that never leads: the event input starts its
// tasks and idles.
class IdleAPIClient final : public k8s::APIClient {
 public:
  Result<model::Event> CreateEvent(const Context&, std::string_view, std::string_view,
                                   std::string_view, std::string_view) override {
    return Errorf("no cluster");
  }
  Result<std::vector<model::Pod>> GetPods(const platform::kubernetes::ListOptions&) override {
    return Errorf("no cluster");
  }
  Result<std::vector<model::WatchedEvent>> ListEvents(const Context&, int64_t) override {
    // An empty list rather than an error: listing succeeds and finds nothing.
    return std::vector<model::WatchedEvent>{};
  }
  void WatchEvents(const Context& ctx, Channel<model::WatchedEvent>&,
                   Channel<bool>* done) override {
    // Holds the caller until its context ends, so a watch stays open without events for as long as
    // the input runs.
    ctx.Done().Wait();
    // `done` is optional. The result of `TrySend` is dropped, so an undelivered signal does not
    // matter here.
    if (done != nullptr) (void)done->TrySend(true);
  }
};

class Follower final : public platform::kubernetes::Leadership {
 public:
  std::string GetLeader() const override { return ""; }
  bool IsLeader() const override { return false; }
};

// Adapts the factory view to what the event input asks for: health manager, logger and clock are
// passed through, and just the leader engine is replaced. It shares ownership of the view because
// it hands out references obtained from it.
class SampleEventView final : public k8s::EventInputRuntime {
 public:
  explicit SampleEventView(std::shared_ptr<const FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  std::shared_ptr<platform::kubernetes::Leadership> GetLeaderEngine() const override {
    // A new object on each call is enough, since `Follower` has no state.
    return std::make_shared<Follower>();
  }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  Clock& GetClock() const override { return rt_->GetClock(); }

 private:
  std::shared_ptr<const FactoryView> rt_;
};

Result<std::unique_ptr<Component>> EventTailerSample(bool failing) {
  auto runtime = SampleFactoryView();
  model::SourceDef source;
  source.Type = "K8sEvent";
  k8s::APIClientMaker maker =
      [failing](runtime::Logger&) -> Result<std::shared_ptr<k8s::APIClient>> {
    if (failing) return Errorf("unable to get k8s api in cluster client config, err: no cluster");
    return std::shared_ptr<k8s::APIClient>(std::make_shared<IdleAPIClient>());
  };
  auto tailer = k8s::NewEventTailer(std::make_shared<SampleEventView>(runtime),
                                    std::make_shared<NoOpIngester>(), source, maker);
  return std::unique_ptr<Component>(
      std::make_unique<Owning<k8s::EventTailer>>(std::move(tailer), runtime));
}

Result<std::unique_ptr<Component>> TrafficTailerSample() {
  auto runtime = SampleFactoryView();
  model::SourceDef source;
  source.Type = "K8sTraffic";
  // Takes the health manager and a logger reference instead of the view, so the view goes to
  // `Owning` below to keep the source of that reference alive.
  auto tailer = k8s::NewTrafficTailer(runtime->GetHealthManager(), runtime->Logger(),
                                      std::make_shared<NoOpIngester>(), source);
  return std::unique_ptr<Component>(
      std::make_unique<Owning<k8s::TrafficTailer>>(std::move(tailer), runtime));
}

}  // namespace

// Registers one name after another and returns the first error; names registered earlier are not
// taken back here. The lambdas bind the flags of factories that take them, because a registered
// factory is called without arguments.
Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = registry.Register("cursor_provider", {.minimal = CursorSample}); !r) return r;
  if (auto r = registry.Register("file_tailer",
                                 {.minimal = [] { return TailerSample(false, false); },
                                  // A notified tailer cannot watch a file that does not exist.
                                  .failing_start = [] { return TailerSample(true, true); }});
      !r) {
    return r;
  }
  // Has no `failing_start`, as a missing file would change nothing for this trigger.
  if (auto r = registry.Register(
          "scheduled_trigger",
          {.minimal = [] { return TriggerSample<file::ScheduledTrigger>(false); }});
      !r) {
    return r;
  }
  if (auto r = registry.Register("k8s_event_tailer",
                                 {.minimal = [] { return EventTailerSample(false); },
                                  .failing_start = [] { return EventTailerSample(true); }});
      !r) {
    return r;
  }
  if (auto r = registry.Register("k8s_traffic_tailer", {.minimal = TrafficTailerSample}); !r) {
    return r;
  }
  // This and similar lines receive a complete `ComponentSamples`, so whether a failing variant
  // exists is decided where the sample is defined.
  if (auto r = registry.Register("otlp_tailer", otlp::OTLPTailerSamples()); !r) return r;
  if (auto r = registry.Register("kafka_tailer", queue::KafkaTailerSamples()); !r) return r;
  if (auto r = registry.Register("nats_tailer", queue::NatsTailerSamples()); !r) return r;
  if (auto r = registry.Register("pubsub_tailer", cloud::PubSubTailerSamples()); !r) return r;
  if (auto r = registry.Register("cloudwatch_tailer", cloud::CloudWatchTailerSamples()); !r)
    return r;
  if (auto r = registry.Register("s3_sqs_tailer", cloud::S3SqsTailerSamples()); !r) return r;
  if (auto r = registry.Register("eventhub_tailer", cloud::EventHubTailerSamples()); !r) return r;
  if (auto r = registry.Register("attribute_provider", {.minimal = attributes::ProviderSample}); !r)
    return r;
  if (auto r = registry.Register("source_detector", {.minimal = detection::DetectorSample}); !r)
    return r;
  // The two variants come from the same function, with `true` selecting the one whose start fails.
  if (auto r = registry.Register("syslog_listener",
                                 {.minimal = [] { return net::SyslogListenerSample(false); },
                                  .failing_start = [] { return net::SyslogListenerSample(true); }});
      !r)
    return r;
  if (auto r = registry.Register("port_listener",
                                 {.minimal = [] { return net::PortListenerSample(false); },
                                  .failing_start = [] { return net::PortListenerSample(true); }});
      !r)
    return r;
  if (auto r = registry.Register("docker_tailer", local::DockerTailerSamples()); !r) return r;
  if (auto r = registry.Register("exec_tailer", local::ExecTailerSamples()); !r) return r;
  if (auto r = registry.Register("demo_tailer", local::DemoTailerSamples()); !r) return r;
  if (auto r = registry.Register("winevent_tailer", local::EventLogTailerSamples()); !r) return r;
  // The last result is returned directly, so success here means that every registration above
  // succeeded too.
  return registry.Register(
      "notified_trigger",
      {.minimal = [] { return TriggerSample<file::NotifiedTrigger>(false); },
       .failing_start = [] { return TriggerSample<file::NotifiedTrigger>(true); }});
}

}  // namespace fq::ingest
