/*
 * Checks the parts of the ingest layer one by one: the triggers that wake a file tailer, the
 * ingesters, the helpers for timestamps and source detection, the metric manager, and the factory
 * that turns a source definition into a tailer. Tests of triggers and tailers take a runtime view
 * from a testing::Run and steer it through its fake clock, settings, variables and log. Trigger
 * tests advance that clock or touch real files, then wait in real time for a signal. The factory
 * tests change the same run and source between NewTailer calls, so each step starts from what the
 * steps before it left set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fq/ingest/cloud/cloudwatch.h"
#include "fq/ingest/cloud/pubsub.h"
#include "fq/ingest/cloud/s3sqs.h"
#include "fq/ingest/common.h"
#include "fq/ingest/factory.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/k8s/event_input.h"
#include "fq/ingest/k8s/traffic_input.h"
#include "fq/ingest/local/demo.h"
#include "fq/ingest/local/docker.h"
#include "fq/ingest/local/eventlog.h"
#include "fq/ingest/local/exec.h"
#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/syslog_listener.h"
#include "fq/ingest/otlp/receiver.h"
#include "fq/ingest/queue/kafka.h"
#include "fq/ingest/queue/nats.h"
#include "fq/ingest/register.h"
#include "fq/ingest/tailer.h"
#include "fq/model/filter_def.h"
#include "ingest/tailing_fakes.h"
#include "support/observation_pusher.h"

namespace fq::ingest {
namespace {

using namespace std::chrono_literals;
using testing::AppendFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

// ---- triggers ---------------------------------------------------------------------------------

// Waits at most `timeout` of real time for the trigger's next signal, by the case the tailer's
// loop waits on.
bool Signalled(file::Trigger& trigger, Duration timeout) {
  // Receives the signal just to consume it; its content is not looked at.
  std::optional<file::Signal> signal;
  // SelectFor gives the index of the case that fired, so 0 is the signal and a timeout is any
  // other value. Each true result uses up one signal, which the counting in the tests relies on.
  return SelectFor(timeout, {trigger.SignalCase(signal)}) == 0;
}

TEST(ScheduledTrigger, SignalsOncePerTickAndKeepsOnePending) {
  testing::Run run;
  auto view = run.View();
  file::ScheduledTrigger trigger(view->Logger(), view->GetClock());
  EXPECT_TRUE(trigger.Stop(Context())) << "a trigger that was never started ignores Stop";
  ASSERT_TRUE(trigger.Start(Background()));
  // The trigger has to have its timer armed before the clock moves. An earlier advance would find
  // no timer, and the first tick would be lost.
  ASSERT_TRUE(run.run.clock.WaitForArmed(1));
  run.run.clock.Advance(1s);
  ASSERT_TRUE(Signalled(trigger, 20s));
  // Three ticks while nobody takes a signal: one waits to be handed over, at most one more
  // stays pending, the rest are dropped.
  for (int i = 0; i < 3; ++i) run.run.clock.Advance(1s);
  ASSERT_TRUE(Signalled(trigger, 20s));
  // Three ticks can give one or two signals, depending on how the trigger's own thread runs
  // between the advances. One was taken above, so zero or one may be left; two would mean that
  // ticks queue up.
  int more = 0;
  while (Signalled(trigger, 200ms)) ++more;
  EXPECT_LE(more, 1) << "ticks do not accumulate";
  EXPECT_EQ(trigger.Health().Status, "ok");
  ASSERT_TRUE(trigger.Stop(Context()));
  EXPECT_EQ(trigger.Name(), "scheduled-trigger");
}

TEST(NotifiedTrigger, OnlyWritesSignal) {
  TempDir dir("trigger");
  testing::Run run;
  auto view = run.View();
  const auto path = dir.Path("app.log");
  // The file has to exist before the trigger starts: the last lines of this test show that Start
  // fails on a missing path.
  WriteFile(path, "");
  file::NotifiedTrigger trigger(*view, path);
  EXPECT_EQ(trigger.Name(), path + "-notified-trigger");
  ASSERT_TRUE(trigger.Start(Background()));
  // Changes an attribute before the write, so that a signal for it would be left over for the 100
  // ms check once the write's signal is taken.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  AppendFile(path, "one\n");
  ASSERT_TRUE(Signalled(trigger, 20s)) << "a write signals";
  EXPECT_FALSE(Signalled(trigger, 100ms)) << "the attribute change did not";

  // Rotation by rename: the watch follows the path to the new file.
  std::filesystem::rename(path, path + ".1");
  // Creates the new file and then writes to it at the original path. The renamed file gets no
  // write, so a watch that stayed with the old file would see nothing.
  WriteFile(path, "");
  AppendFile(path, "two\n");
  ASSERT_TRUE(Signalled(trigger, 20s)) << "the new file at the path signals";

  const auto health = trigger.Health();
  EXPECT_EQ(health.Metrics.Find("component")->String(), "file-seek-trigger");
  // While no error has been recorded the metric is the text "<nil>", not an empty string or a
  // missing entry.
  EXPECT_EQ(health.Metrics.Find("last_error")->String(), "<nil>");
  EXPECT_TRUE(health.Metrics.Contains("error.count"));
  EXPECT_TRUE(health.Metrics.Contains("error.count.ten_minutes"));
  ASSERT_TRUE(trigger.Stop(Context()));
  EXPECT_TRUE(run.run.log.Has("File notified trigger stopped for " + path));

  // Start reports the missing file as an error, and Stop still succeeds afterwards, so a caller
  // need not remember whether the start worked.
  file::NotifiedTrigger missing(*view, dir.Path("missing.log"));
  EXPECT_FALSE(missing.Start(Background()));
  EXPECT_TRUE(missing.Stop(Context()));
}

// ---- ingesters --------------------------------------------------------------------------------

struct ModeRuntime final : IngesterRuntime {
  // Returns the mode as it is at the time of the call, which lets the test switch it between two
  // Create calls on one factory.
  model::AgentMode GetAgentMode() const override { return mode; }
  runtime::Logger& Logger() const override { return log; }
  std::string mode = "standalone";
  // Mutable because Logger() is const but has to hand out a logger that can be written to.
  mutable fq::test::CaptureLogger log;
};

TEST(Ingesters, DefaultHandsOverAndTheFactoryRegistersIt) {
  auto rt = std::make_shared<ModeRuntime>();
  runtime::StopRegister stops("test", 5s, rt->log);
  Factory factory(rt, stops);
  // Room for a single message: the first Ingest fills the queue, so the delivery made after Stop
  // has to wait for a reader.
  auto queue = std::make_shared<model::MessageChannel>(1);
  model::SourceDef source;
  source.Type = "File";
  source.Path = "/var/log/app.log";
  auto made = factory.Create("wf", queue, source);
  ASSERT_TRUE(made);
  auto ingester = *made;
  EXPECT_EQ(ingester->Name(), source.Name() + "-wf-DefaultIngester");
  model::Message m;
  m.Data = {'h', 'i'};
  ingester->Ingest(m);
  ASSERT_TRUE(ingester->Stop(Context()));
  // A second Stop succeeds as well but logs nothing more, so the count below stays at 1.
  ASSERT_TRUE(ingester->Stop(Context()));
  EXPECT_EQ(rt->log.Count("is stopping"), 1u);
  // Delivers after Stop, waiting while the queue is full.
  std::thread late([&] { ingester->Ingest(m); });
  // The first Receive takes the message from before Stop and frees the slot, which lets the
  // waiting thread deliver; the second takes that one. Joining the thread before receiving would
  // hang, as nothing else empties the queue.
  EXPECT_EQ(queue->Receive(Context())->Data, m.Data);
  EXPECT_EQ(queue->Receive(Context())->Data, m.Data);
  late.join();
  model::SourceDef second = source;
  second.Path = "/var/log/other.log";
  // This ingester is never stopped by hand, so a stopping line with its name can come only from
  // the stop register.
  auto other = factory.Create("wf", queue, second);
  ASSERT_TRUE(other);
  ASSERT_TRUE(stops.Stop(Context()));
  EXPECT_TRUE(rt->log.Has("Ingester " + (*other)->Name() + " is stopping"))
      << "filed in the run's stop register";

  // The same factory is used again, so the mode has to be looked up at Create and not kept from
  // construction.
  rt->mode = "aggregator";
  auto noop = factory.Create("wf", queue, source);
  ASSERT_TRUE(noop);
  EXPECT_EQ((*noop)->Name(), "NoOpIngester");
  (*noop)->Ingest(m);
  // Both earlier messages were received above, so an empty queue shows that the no-op ingester
  // dropped this one.
  EXPECT_EQ(queue->size(), 0u);
}

// ---- common functions -------------------------------------------------------------------------

TEST(AddIngestionTimestamp, Table) {
  struct Case {
    std::string_view field, line;
    bool skip;
    // nullopt stands for a line that is dropped, as opposed to one passed on unchanged.
    std::optional<std::string> want;
  };
  fq::test::CaptureLogger log;
  // The clock stands at 1700000000 seconds since the epoch, and the rows expect that same number,
  // so the timestamp is written in whole seconds.
  FakeClock clock(WallTime(std::chrono::seconds(1700000000)));
  // A blank field name falls back to fq_ingestion_timestamp, and an existing key is overwritten in
  // its place. Numbers and escapes keep their spelling (1.50, 1e3), while spaces between tokens
  // go. For an array the field is an index: "2" on [1] pads with null to [1,null,1700000000], and
  // "x" leaves the array alone. Scalars get no timestamp. Text that is not valid JSON, such as an
  // object followed by x, is dropped unless skip is set, and then the raw line passes as it came.
  const Case cases[] = {
      {"", R"({"a": 1})", false, R"({"a":1,"fq_ingestion_timestamp":1700000000})"},
      {"  ", R"({ "fq_ingestion_timestamp" : "x", "b" : 1.50 })", false,
       R"({"fq_ingestion_timestamp":1700000000,"b":1.50})"},
      {"t", R"({"s":"caf\u00e9 <&>","n":1e3})", false,
       R"({"s":"caf\u00e9 <&>","n":1e3,"t":1700000000})"},
      {"t", "{}", false, R"({"t":1700000000})"},
      {"2", "[1]", false, "[1,null,1700000000]"},
      {"0", "[1, 2]", false, "[1700000000,2]"},
      {"x", "[1]", false, "[1]"},
      {"", R"("text")", false, R"("text")"},
      {"", " 42 ", false, "42"},
      {"", "not json", true, "not json"},
      {"", "not json", false, std::nullopt},
      {"", R"({"a":1} x)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AddIngestionTimestamp(log, clock, c.field, c.line, c.skip), c.want);
  }
  // The log collects lines over all rows, so the two checks together cover the row that keeps the
  // bad line and the rows that drop it.
  EXPECT_TRUE(log.Has("since SkipIngestionTimeOnFailure is set tailer will process"));
  EXPECT_TRUE(log.Has("this log raw message will be skipped, err: invalid character"));
}

// A generator whose answer the test sets: an error, an ingester with its source, or a success
// without an ingester. It ignores the message it is given.
class FakeGenerator final : public model::SourceGenerator {
 public:
  Result<model::RegisteredSource> RegisterIfNewSrc(std::span<const uint8_t>,
                                                   const model::SourceDetection&, std::string_view,
                                                   bool) override {
    if (fail) return std::unexpected(Error("boom"));
    // `found` may be null, which is a success without a destination and not an error. `detected`
    // is copied on each call, so later changes to it do not reach a source already handed out.
    return model::RegisteredSource{found, std::make_shared<const model::SourceDef>(detected), true};
  }
  Result<void> RegisterPipelineDefs(const std::vector<model::PipelineDef>&) override {
    return Ok();
  }
  bool fail = false;
  std::shared_ptr<model::Ingester> found;
  model::SourceDef detected;
};

TEST(SourceDetection, Routes) {
  fq::test::CaptureLogger log;
  auto own = std::make_shared<NoOpIngester>();
  auto other = std::make_shared<testing::CountingIngester>();
  model::SourceDef source;
  source.Type = "File";
  model::Message m;
  FakeGenerator gen;
  // The generator is present here, so it is the missing detection settings alone that send the
  // message to its own ingester.
  auto pass = ProcessLogWithSourceDetection(log, own, &gen, m, source);
  ASSERT_TRUE(pass) << "no detection settings: pass through";
  EXPECT_EQ(pass->ingester, own);

  auto detection = std::make_shared<model::SourceDetection>();
  // The source shares this object, so setting Optional on it further down changes the source's
  // settings without another assignment.
  source.SourceDetection = detection;
  gen.found = other;
  gen.detected.Type = "Detected";
  auto routed = ProcessLogWithSourceDetection(log, own, &gen, m, source);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->ingester, other);
  EXPECT_EQ(routed->source->Type, "Detected");

  // A success without an ingester loses the message just as an error does; the two cases differ in
  // the line they log.
  gen.found = nullptr;
  EXPECT_FALSE(ProcessLogWithSourceDetection(log, own, &gen, m, source));
  EXPECT_TRUE(log.Has("Skipping this log due to inability to fetch source information"));
  gen.fail = true;
  EXPECT_FALSE(ProcessLogWithSourceDetection(log, own, &gen, m, source));
  EXPECT_TRUE(log.Has("Obtained error whilst registering a new source, err: boom"));
  // The generator still fails. With Optional set, the same failure now sends the message to its
  // own ingester instead of dropping it.
  detection->Optional = true;
  auto optional = ProcessLogWithSourceDetection(log, own, &gen, m, source);
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->ingester, own);
  // Optional is still set here, so this shows the fallback without a generator for optional
  // detection.
  EXPECT_EQ(ProcessLogWithSourceDetection(log, own, nullptr, m, source)->ingester, own);
}

// ---- metric manager ---------------------------------------------------------------------------

TEST(MetricManager, SendsOneObservationWithTheSourceAttributes) {
  auto pusher = std::make_shared<test::ObservationPusher>();
  model::SourceDef source;
  source.Type = "File";
  source.Path = "/var/log/app.log";
  auto manager = NewMetricManager(MetricManagerRuntimeFrom(pusher), source);
  const WallTime at(std::chrono::seconds(5));
  ASSERT_TRUE(manager->SendMetric("incoming_bytes_lag", "count", at, 0));
  const auto batches = pusher->Batches();
  // Fatal assertions on each size, because the lines after them index element 0.
  ASSERT_EQ(batches.size(), 1u);
  const auto& groups = batches[0].Groups;
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0]->Observations.size(), 1u);
  // The wall time of 5 s arrives in nanoseconds: 5 * 1,000,000,000.
  EXPECT_EQ(groups[0]->Observations[0]->Timestamp, 5'000'000'000);
  EXPECT_EQ(groups[0]->Observations[0]->FloatValue, 0.0) << "a zero is still sent";
  // Name, type and source sit on the group and are shared by its observations, which hold just a
  // time and a value.
  const auto& a = *groups[0]->Attributes;
  EXPECT_EQ(a.Name, "incoming_bytes_lag");
  EXPECT_EQ(a.StatType, "count");
  EXPECT_EQ(a.Source, source.Name());
  EXPECT_EQ(a.SourceName, source.ShortGroupName());
  EXPECT_EQ(a.SourceType, "File");
}

// ---- input factory ----------------------------------------------------------------------------

TEST(InputFactory, ModesTypesAndTheRegistry) {
  TempDir dir("factory");
  testing::Run run;
  // Tailers have to be constructible with the other three dependencies null.
  TailerDeps deps{std::make_shared<NoOpIngester>(), nullptr, nullptr, nullptr};
  model::SourceDef source;
  source.Path = dir.Path("app.log");
  struct Case {
    std::string type;
    bool file;
  };
  // Type names match exactly, by case and by spaces: "file" and "Docker " are refused although
  // "File" and "Docker" are registered.
  for (const auto& c : {Case{"File", true}, Case{"K8s", true}, Case{"ECS", true},
                        Case{"file", false}, Case{"Docker ", false}, Case{"https", false}}) {
    SCOPED_TRACE(c.type);
    source.Type = c.type;
    auto built = NewTailer(run.View(), deps, source, {}, *run.tailers);
    if (c.file) {
      ASSERT_FALSE(built.error);
      EXPECT_NE(dynamic_cast<file::Tailer*>(built.tailer.get()), nullptr);
    } else {
      ASSERT_TRUE(built.error);
      EXPECT_EQ(built.error->message(), "unsupported source type");
    }
  }

  source.Type = "File";
  // The value "true" yields the scheduled trigger and "1" the notified one, so go by these two
  // checks and not by the variable's name.
  run.vars.Set("FQ_ENABLE_FSNOTIFY", "true");
  auto scheduled = NewTailer(run.View(), deps, source, {}, *run.tailers);
  // A cast to a reference throws std::bad_cast if the tailer has another type, which fails the
  // test without a separate null check.
  EXPECT_EQ(dynamic_cast<file::Tailer&>(*scheduled.tailer).GetTrigger().Name(),
            "scheduled-trigger");
  run.vars.Set("FQ_ENABLE_FSNOTIFY", "1");
  auto notified = NewTailer(run.View(), deps, source, {}, *run.tailers);
  EXPECT_THAT(dynamic_cast<file::Tailer&>(*notified.tailer).GetTrigger().Name(),
              HasSubstr("-notified-trigger"));

  // In a config test the source's type and path give way: a Docker source becomes a file tailer on
  // input.log in the working directory.
  run.run.settings.RunningConfigTest = true;
  source.Type = "Docker";
  auto config_test = NewTailer(run.View(), deps, source, {}, *run.tailers);
  ASSERT_FALSE(config_test.error);
  EXPECT_EQ(dynamic_cast<file::Tailer&>(*config_test.tailer).path(),
            std::filesystem::current_path().string() + "/input.log");

  // RunningConfigTest is still on, so this also shows that the aggregator mode goes first. Even
  // "https", refused above, builds without an error.
  run.run.settings.AgentMode = "aggregator";
  source.Type = "https";
  auto noop = NewTailer(run.View(), deps, source, {}, *run.tailers);
  ASSERT_FALSE(noop.error);
  EXPECT_EQ(noop.tailer->Name(), "NoOpTailer");
  EXPECT_TRUE(noop.tailer->Start(Background()));
  EXPECT_TRUE(noop.tailer->Stop(Context()));

  // A constructor's error comes beside its tailer.
  auto types = NewTailerRegistry();
  // A separate registry, so that replacing an entry below leaves the run's own registry as it was.
  ASSERT_TRUE(Register(*types));
  // Checks the full list in byte order, where capitals sort before small letters. A newly
  // registered type has to be added here at its place.
  EXPECT_THAT(
      types->Names(),
      ElementsAre("Demo", "Docker", "ECS", "Exec", "File", "K8s", "K8sEvent", "K8sTraffic", "Port",
                  "WinEvent", "cloudwatch", "eventhub", "fluentd", "fqportcollector", "http",
                  "kafka", "nats", "otlp", "pubsub", "s3_sqs", "tcp", "udp"));
  auto replaced = types->Replace("File", [](auto, const TailerDeps&, const model::SourceDef&,
                                            const std::vector<file::TailerOption>&) {
    return NewTailerResult{std::make_shared<NoOpTailer>(), Error("half made")};
  });
  // Both settings are cleared first, because while either is on the source's type alone does not
  // decide the tailer, as the steps above show.
  run.run.settings.AgentMode = "";
  run.run.settings.RunningConfigTest = false;
  source.Type = "File";
  auto both = NewTailer(run.View(), deps, source, {}, *types);
  ASSERT_TRUE(both.error);
  EXPECT_EQ(both.error->message(), "half made");
  EXPECT_NE(both.tailer, nullptr);
}

// A template function and not a lambda per type, so that each instance fits the plain function
// pointer in the table. The pointer cast gives null for another type or a null tailer, so the
// answer is then false.
template <class T>
bool IsA(const Tailer* t) {
  return dynamic_cast<const T*>(t) != nullptr;
}

TEST(InputFactory, EachTypeResolvesToItsConstructor) {
  TempDir dir("factory");
  testing::Run run;
  TailerDeps deps{std::make_shared<NoOpIngester>(), nullptr, nullptr, nullptr};
  using Check = bool (*)(const Tailer*);
  // A null check marks a type whose class is not pinned here. Several types may share one class:
  // tcp, udp, http, fluentd and fqportcollector all give a PortListener, while Port gives a
  // SyslogListener.
  const std::map<std::string, Check> table = {
      {"File", IsA<file::Tailer>},
      {"K8s", IsA<file::Tailer>},
      {"ECS", IsA<file::Tailer>},
      {"Docker", IsA<local::DockerTailer>},
      {"Exec", IsA<local::ExecTailer>},
      {"Demo", IsA<local::DemoTailer>},
      {"WinEvent", IsA<local::EventLogTailer>},
      {"K8sEvent", IsA<k8s::EventTailer>},
      {"K8sTraffic", IsA<k8s::TrafficTailer>},
      {"kafka", IsA<queue::KafkaTailer>},
      {"nats", IsA<queue::NatsTailer>},
      {"otlp", IsA<otlp::Tailer>},
      {"pubsub", IsA<cloud::PubSubTailer>},
      {"s3_sqs", IsA<cloud::S3SqsTailer>},
      {"eventhub", nullptr},
      {"cloudwatch", IsA<cloud::CloudWatchTailer>},
      {"Port", IsA<net::SyslogListener>},
      {"tcp", IsA<net::PortListener>},
      {"udp", IsA<net::PortListener>},
      {"http", IsA<net::PortListener>},
      {"fluentd", IsA<net::PortListener>},
      {"fqportcollector", IsA<net::PortListener>},
  };
  // The inputs that other modules' registrations have not brought in yet.
  const std::set<std::string> pending;
  for (const auto& [type, check] : table) {
    SCOPED_TRACE(type);
    // Starts afresh for each type, so nothing carries over between rows. Path, interval and
    // protocol are filled in for all types alike, which leaves the type as the one difference.
    model::SourceDef source;
    source.Type = type;
    source.Path = dir.Path("app.log");
    source.ExecInterval = std::chrono::seconds(1);
    source.Protocol = "tcp";
    auto built = NewTailer(run.View(), deps, source, {}, *run.tailers);
    if (pending.contains(type)) {
      ASSERT_TRUE(built.error);
      EXPECT_EQ(built.error->message(), "unsupported source type");
      continue;
    }
    if (!check) {
      // Built by its own module's constructor, which may refuse this bare definition for its
      // own reason, never for its type.
      if (built.error) {
        EXPECT_NE(built.error->message(), "unsupported source type");
      }
      continue;
    }
    // gtest evaluates the streamed text only on failure, so the error is not dereferenced when
    // there is none.
    ASSERT_FALSE(built.error) << built.error->message();
    EXPECT_TRUE(check(built.tailer.get()));
  }
}

}  // namespace
}  // namespace fq::ingest
