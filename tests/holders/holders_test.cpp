/*
 * Checks the two service holders, ProcessRuntime and AgentRuntime, through their getters. The
 * first can be read before Initialize and takes options and a config on each run; the second is
 * complete once built from an AgentConfig and is changed through setters. Both put do-nothing
 * services in place of some absent ones and leave others null, and the tests pin which is which.
 * Later tests follow the settings and services out of the holders into snapshots and views for
 * graphs, archives, metrics and health. Several tests change the process environment, which is
 * shared state, so each value must be set before the call that reads it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "aggregator_v2.pb.h"
#include "fq/holders/agent_runtime.h"
#include "fq/holders/object.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/metrics/instruments.h"
#include "fq/model/event/manager.h"
#include "fq/model/noop.h"
#include "fq/runtime/env.h"
#include "fq/stats/health/manager.h"
#include "support/capture_logger.h"

namespace fq::holders {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets FQ_RECORDING_INTERVAL for one test and restores it after.
class RecordingIntervalSetting {
 public:
  // Null stands for the unset case in the test tables and is passed on as an empty string.
  explicit RecordingIntervalSetting(const char* value) {
    runtime::env::Set("FQ_RECORDING_INTERVAL", value ? value : "");
  }
  ~RecordingIntervalSetting() { runtime::env::Set("FQ_RECORDING_INTERVAL", ""); }
};

// A holder must be usable before its first run: logger, health manager, pusher and configurator
// are there, while the event manager, client and pod listener are null and need a check by the
// caller.
TEST(ProcessRuntime, BeforeInitialize) {
  RecordingIntervalSetting unset(nullptr);
  ProcessRuntime rt;
  ASSERT_NE(rt.Logger(), nullptr);
  rt.Logger()->Debug("works");
  // This compares pointers, so the getter must hand out the shared no-op instance and not one
  // built for the call.
  EXPECT_EQ(rt.GetHealthManager(), model::NoOpHealthManager());
  EXPECT_EQ(rt.GetHealthManager()->Name(), "NoOpHealthManager");
  EXPECT_EQ(rt.GetEventManager(), nullptr);
  EXPECT_EQ(rt.FQClient(), nullptr);
  EXPECT_EQ(rt.GetPodListener(), nullptr);

  auto pusher = rt.FQPusher();
  ASSERT_NE(pusher, nullptr);
  EXPECT_EQ(pusher->Name(), "NoOpFQPusher");
  EXPECT_EQ(rt.FQPusher(), pusher);  // stored by the first call

  auto configurator = rt.GetReportIntervalConfigurator();
  EXPECT_EQ(configurator->Name(), "NoOpReportIntervalConfigurator");
  // 60 s is the fallback when the environment gives no interval; the initial and the current
  // interval both start from it.
  EXPECT_EQ(configurator->InitialReportInterval(), std::chrono::seconds(60));
  EXPECT_EQ(configurator->ReportInterval(), std::chrono::seconds(60));
  EXPECT_EQ(rt.GetReportIntervalConfigurator(), configurator);
}

TEST(ProcessRuntime, RecordingIntervalSetsTheDefaultConfigurator) {
  struct Case {
    const char* value;
    Duration want;
  };
  // The value needs a unit: "90s" gives 90 s, while a bare "90" is not taken as seconds and falls
  // back to 60 s, just as an unset variable does.
  const Case cases[] = {{"90s", std::chrono::seconds(90)},
                        {"90", std::chrono::seconds(60)},
                        {nullptr, std::chrono::seconds(60)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    // Must come before Initialize, so that the default configurator sees this case's value. The
    // guard ends with the loop body, so no case inherits the interval of the one before.
    RecordingIntervalSetting setting(c.value);
    ProcessRuntime rt;
    rt.Initialize({}, {});
    EXPECT_EQ(rt.GetReportIntervalConfigurator()->InitialReportInterval(), c.want);
    EXPECT_EQ(rt.GetReportIntervalConfigurator()->ReportInterval(), c.want);
  }
}

TEST(ProcessRuntime, InitializeFillsNoOpsAndLogsWithoutTheAPIKey) {
  ProcessRuntime rt;
  fq::test::CaptureLogger log;
  ProcessConfig conf;
  conf.ConfigID = "secret-api-key-123";
  conf.Tag = "prod-east";
  // The empty mode and the zero limit are inputs to the derived getters checked below: they read
  // back as "standalone" and 10240.
  conf.AgentMode = "";
  conf.ArchiveMaxByteLimit = 0;
  rt.Initialize({WithLogger(log.logger)}, conf);

  auto lines = log.Lines();
  // Initialize must log exactly one line; a second one could carry settings that the checks below
  // never look at.
  ASSERT_EQ(lines.size(), 1u);
  // The 18-character key is printed as eight asterisks followed directly by the next field, so the
  // line does not give away the key's length either.
  EXPECT_THAT(lines[0],
              HasSubstr("DEBUG Runtime is initialized with: {APIEndpoint: ConfigID:********"
                        " OrgID: Tag:prod-east SoftCPULimit:0"));
  EXPECT_THAT(lines[0], Not(HasSubstr("secret-api-key-123")));
  // An optional setting that was not given prints as <nil>, which keeps it apart from a zero.
  EXPECT_THAT(lines[0], HasSubstr("CaptureByteSize:<nil>"));
  EXPECT_THAT(lines[0], HasSubstr("DataPreferences:{Toggles:map[] ClusterReportFrequency:0s}"));
  EXPECT_THAT(lines[0], HasSubstr("ConfigLastUpdated:0}"));
  EXPECT_EQ(rt.GetConfigID(), "secret-api-key-123");  // only the log line is masked

  EXPECT_EQ(rt.FQPusher()->Name(), "NoOpFQPusher");
  EXPECT_NE(rt.FQClient(), nullptr);
  EXPECT_NE(rt.GetAggregatorClient(), nullptr);
  EXPECT_NE(rt.GetEventManager(), nullptr);
  EXPECT_EQ(rt.GetPodListener()->Name(), "NoOpPodListener");
  EXPECT_EQ(rt.GetAttributeProvider()->Name(), "NoOpAttributeProvider");
  EXPECT_EQ(rt.GetThrottleManager()->Name(), "NoOpThrottleManager");
  EXPECT_EQ(rt.GetHealthManager()->Name(), "NoOpHealthManager");
  EXPECT_EQ(rt.GetRateLimitProvider(), nullptr);
  EXPECT_EQ(rt.GetDynamicSourceGenerator(), nullptr);
  EXPECT_EQ(rt.GetPodCounter(), nullptr);
  EXPECT_EQ(rt.GetLeaderEngine(), nullptr);
  EXPECT_EQ(rt.GetCompactorClient(), nullptr);
  EXPECT_EQ(rt.GetAgentMode(), "standalone");
  // The padded limit is the configured limit plus a fixed 10240, so a limit of 0 gives 10240 and
  // not 0.
  EXPECT_EQ(rt.GetArchivePaddedMaxByteLimit(), 10240);

  // An empty key stays empty in the line.
  fq::test::CaptureLogger log2;
  // Initializing the same holder again with another logger sends the new run's line to that
  // logger, hence index 0 in the fresh capture.
  rt.Initialize({WithLogger(log2.logger)}, ProcessConfig{});
  EXPECT_THAT(log2.Lines().at(0), HasSubstr("{APIEndpoint: ConfigID: OrgID:"));
}

TEST(ProcessRuntime, OptionsAndRunsKeepOrReplaceServices) {
  ProcessRuntime rt;
  auto listener = std::make_shared<model::NoOpPodListener>();
  auto bus = std::make_shared<model::NoOpEventMgr>();
  // Null options are not treated alike: a null pusher is replaced by the no-op, while a null pod
  // counter stays null.
  rt.Initialize({WithPodListener(listener), WithEventManager(bus), WithFqPusher(nullptr),
                 WithPodCounter(nullptr)},
                ProcessConfig{});
  EXPECT_EQ(rt.GetPodListener(), listener);
  EXPECT_EQ(rt.FQPusher()->Name(), "NoOpFQPusher");
  EXPECT_EQ(rt.GetPodCounter(), nullptr);

  rt.SetAgentStopping();
  EXPECT_TRUE(rt.IsAgentStopping());
  ProcessConfig second;
  second.AgentMode = "processor";
  second.ArchiveMaxByteLimit = 1000;
  // A new run replaces the settings and clears the stopping flag, but services from earlier
  // options stay unless an option names them again.
  rt.Initialize({}, second);  // a later run without a pod-listener option
  EXPECT_EQ(rt.GetPodListener(), listener);
  EXPECT_EQ(rt.GetEventManager(), bus);
  EXPECT_FALSE(rt.IsAgentStopping());
  EXPECT_EQ(rt.GetAgentMode(), "processor");
  // 1000 from the second config plus the padding of 10240.
  EXPECT_EQ(rt.GetArchivePaddedMaxByteLimit(), 11240);

  auto counter = std::make_shared<model::NoOpPodCounter>();
  // WithOptions swaps services inside the current run, with no new Initialize. A null health
  // manager turns into the shared no-op, so health callers never meet null here.
  rt.WithOptions({WithPodCounter(counter), WithHealthManager(nullptr)});
  EXPECT_EQ(rt.GetPodCounter(), counter);
  EXPECT_EQ(rt.GetHealthManager(), model::NoOpHealthManager());
}

TEST(ProcessRuntime, EnvironmentSwitchesAreExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  // The switch is an exact text match with "1": no trimming, so " 1" is off, and no other words
  // for true.
  const Case cases[] = {{"1", true},   {"true", false}, {"yes", false},
                        {" 1", false}, {"", false},     {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    for (const char* name : {"FQ_CLUSTER_AGENT", "FQ_ROUTER_PROCESS_METRICS_ENABLED"}) {
      if (c.value) {
        // The third argument makes setenv overwrite the value of the previous case. The functions
        // must read the environment on each call, since a cached first answer would fail the
        // second case.
        setenv(name, c.value, 1);
      } else {
        // Really removes the variable, which is a different state from the empty string tested in
        // the case before; both must read as off.
        unsetenv(name);
      }
    }
    EXPECT_EQ(IsClusterAgent(), c.on);
    EXPECT_EQ(RouterProcessingMetricsEnabled(), c.on);
  }
  // Leaves both switches off for later tests in this process, whichever case comes last in the
  // table.
  unsetenv("FQ_CLUSTER_AGENT");
  unsetenv("FQ_ROUTER_PROCESS_METRICS_ENABLED");
}

// An Object keeps no services of its own: it is built before the holder is initialized, yet both
// objects see what is set on the holder afterwards.
TEST(Object, ForwardsToOneHolder) {
  ProcessRuntime rt;
  Object a(rt);
  Object b(rt);
  EXPECT_EQ(a.FQPusher()->Name(), "NoOpFQPusher");  // before any Initialize
  EXPECT_EQ(a.GetEventManager(), nullptr);

  auto bus = std::make_shared<model::NoOpEventMgr>();
  rt.Initialize({}, ProcessConfig{});
  rt.WithOptions(
      {WithEventManager(bus), WithAggregatorClient(std::make_shared<rpc::v1::NoOpAggClient>())});
  EXPECT_EQ(a.GetEventManager(), bus);
  EXPECT_EQ(b.GetEventManager(), bus);
  EXPECT_EQ(a.GetAggregatorClient(), rt.GetAggregatorClient());

  // Only a first-version client was set, so the second-version getter must still give a usable
  // no-op and not null.
  auto v2 = a.AggregatorClientV2();
  ASSERT_NE(v2, nullptr);
  EXPECT_NE(dynamic_cast<rpc::v2::NoOpAggClient*>(v2.get()), nullptr);
  EXPECT_TRUE(v2->Ping(Background(), {}));
  // Equal addresses show that Process() returns one instance for the whole process, not a new
  // holder per call.
  EXPECT_EQ(&ProcessRuntime::Process(), &ProcessRuntime::Process());
}

// This holder has no Initialize step, so everything here comes from the constructor alone. Its
// defaults differ from ProcessRuntime's: the event manager and pod listener are there at once, and
// the pusher's name is "NoOp", not "NoOpFQPusher".
TEST(AgentRuntime, Defaults) {
  RecordingIntervalSetting unset(nullptr);
  AgentRuntime rt{AgentConfig{}};
  EXPECT_EQ(rt.GetCompactorClient(), nullptr);
  EXPECT_EQ(rt.GetRateLimitProvider(), nullptr);
  EXPECT_EQ(rt.GetLeaderEngine(), nullptr);
  EXPECT_EQ(rt.FQPusher()->Name(), "NoOp");
  EXPECT_EQ(rt.FQPusher()->TotalBytes(), 0);
  EXPECT_TRUE(rt.FQPusher()->Features().ToList().empty());
  // Pushing to the no-op reports success, so callers need no special path when nothing receives
  // the data.
  EXPECT_TRUE(rt.FQPusher()->BatchPush({}, {}));
  EXPECT_NE(dynamic_cast<model::NoOpAdminClient*>(rt.FQClient().get()), nullptr);
  EXPECT_NE(dynamic_cast<rpc::v2::NoOpAggClient*>(rt.AggregatorClientV2().get()), nullptr);
  EXPECT_EQ(rt.GetEventManager()->Emit({}), true);
  EXPECT_EQ(rt.GetDiagnosticManager()->Name(), "NoOpDiagnosticManager");
  EXPECT_EQ(rt.GetHealthManager()->Name(), "NoOpHealthManager");
  EXPECT_FALSE(rt.GetNodeSpecsManager()->MustGetNodeSpecOfType("file_input").has_value());
  EXPECT_EQ(rt.GetAttributeProvider()->Name(), "NoOpAttributeProvider");
  EXPECT_EQ(rt.GetPodListener()->Name(), "NoOpPodListener");
  EXPECT_EQ(rt.GetPodCounter()->Name(), "NoOpPodCounter");
  EXPECT_NE(rt.GetSelfConfigurationLoader()->Get(), nullptr);
  EXPECT_NE(rt.Logger(), nullptr);
  EXPECT_EQ(rt.GetReportIntervalConfigurator()->ReportInterval(), std::chrono::seconds(60));
  EXPECT_EQ(rt.GetThrottleManager()->Name(), "NoOpThrottleManager");
  EXPECT_FALSE(rt.IsAgentStopping());
  EXPECT_EQ(rt.GetAgentMode(), "standalone");
  EXPECT_EQ(rt.GetArchivePaddedMaxByteLimit(), 10240);
  // Absent capture limits stay empty optionals, so a caller can tell "not configured" from a limit
  // of zero.
  EXPECT_FALSE(rt.GetCaptureByteSize().has_value());
  EXPECT_FALSE(rt.GetCaptureDuration().has_value());
}

TEST(AgentRuntime, ItemSchemaChoosesTheFactorySchema) {
  struct Case {
    std::string configured;
    std::string want;
  };
  // Only the empty name is replaced, by "fq"; another name, even "custom", reaches the factory as
  // written.
  const Case cases[] = {{"", "fq"}, {"otel", "otel"}, {"custom", "custom"}};
  for (const auto& c : cases) {
    AgentConfig conf;
    conf.ItemSchema = c.configured;
    AgentRuntime rt(conf);
    EXPECT_EQ(rt.ItemFactory()->Schema(), c.want) << c.configured;
  }
}

TEST(AgentRuntime, OptionsAndSetters) {
  AgentConfig conf;
  conf.AgentMode = "aggregator";
  AgentRuntime rt(conf);
  // Each setter returns the holder, which allows the chain. Of the three nulls, only the pusher
  // gets a no-op in its place.
  rt.WithFqPusher(nullptr).WithCompactorClient(nullptr).WithRateLimiter(nullptr);
  EXPECT_EQ(rt.FQPusher()->Name(), "NoOp");
  EXPECT_EQ(rt.GetCompactorClient(), nullptr);
  EXPECT_EQ(rt.GetRateLimitProvider(), nullptr);

  rt.SetFqPusher(nullptr);
  EXPECT_EQ(rt.FQPusher()->Name(), "NoOp");
  // Null really clears the counter here: the no-op given by the constructor does not come back, so
  // the getter can return null after this call.
  rt.SetPodCounter(nullptr);
  EXPECT_EQ(rt.GetPodCounter(), nullptr);

  // Whatever second-version client is set, the first-version getter gives the no-op.
  rt.WithAggregatorClientV2(std::make_shared<rpc::v2::NoOpAggClient>());
  EXPECT_NE(dynamic_cast<rpc::v1::NoOpAggClient*>(rt.GetAggregatorClient().get()), nullptr);

  rt.WithOnboardingState(true, std::chrono::seconds(10), std::chrono::seconds(30));
  EXPECT_TRUE(rt.GetOnboardingState());
  EXPECT_EQ(rt.GetOnboardingSourceInterval(), std::chrono::seconds(10));
  EXPECT_EQ(rt.GetOnboardingPeriod(), std::chrono::seconds(30));

  rt.WithDataPreferences(std::map<std::string, model::DataSetToggles>{{"log", {true, false}}},
                         std::chrono::minutes(5));
  EXPECT_TRUE(rt.GetDataPreferences().Toggles->at("log").Ingest);
  // The absent second list stays absent and is not turned into an empty map.
  rt.WithSentimentWords(std::map<std::string, bool>{{"bad", true}}, std::nullopt);
  EXPECT_FALSE(rt.GetSentimentWords().PositiveWords.has_value());
  EXPECT_EQ(rt.GetAgentMode(), "aggregator");

  rt.SetAgentStopping();
  EXPECT_TRUE(rt.IsAgentStopping());

  fq::test::CaptureLogger log;
  rt.WithLogger(log.logger);
  EXPECT_EQ(rt.Logger(), log.logger);
  // A null logger must not reach the users of the holder: the getter still returns one that can be
  // called.
  rt.WithLogger(nullptr);
  EXPECT_NE(rt.Logger(), nullptr);
}

TEST(AgentRuntime, AbsentConfiguratorReadsTheRecordingIntervalAgain) {
  RecordingIntervalSetting first(nullptr);
  AgentRuntime rt{AgentConfig{}};
  EXPECT_EQ(rt.GetReportIntervalConfigurator()->ReportInterval(), std::chrono::seconds(60));
  RecordingIntervalSetting second("90s");
  // Null asks for a new default configurator, and that one reads the environment at this call. The
  // holder was built with 60 s, the variable has since become 90s, so both intervals now read 90
  // s.
  rt.WithMetricReportIntervalConfigurator(nullptr);
  EXPECT_EQ(rt.GetReportIntervalConfigurator()->InitialReportInterval(), std::chrono::seconds(90));
  EXPECT_EQ(rt.GetReportIntervalConfigurator()->ReportInterval(), std::chrono::seconds(90));
}

// The fields both generations share are one record: what the assembly writes into it reads the
// same through either holder.
TEST(RunSettings, BothGenerationsShareOneRecord) {
  // Takes the common base by reference, so the same assignments fill both config types; a field
  // moved out of the base into one config would no longer compile here.
  auto fill = [](model::RunSettings& s) {
    s.Tag = "edge";
    s.AgentMode = "";
    s.ArchiveMaxByteLimit = 100;
    s.MultilineSize = 250;
  };
  ProcessConfig process_conf;
  fill(process_conf);
  AgentConfig agent_conf;
  fill(agent_conf);
  ProcessRuntime process;
  process.Initialize({}, process_conf);
  AgentRuntime agent(agent_conf);
  // The casts give both pointers the one type that the braced list needs, and limit the loop to
  // what the shared record offers.
  for (const model::RunSettings* s :
       {static_cast<const model::RunSettings*>(process.Settings().get()),
        static_cast<const model::RunSettings*>(&agent.Settings())}) {
    EXPECT_EQ(s->Tag, "edge");
    // The default is applied on reading: the mode was stored empty, and the record itself turns it
    // into "standalone". The padding works the same way: 100 + 10240 = 10340.
    EXPECT_EQ(s->EffectiveAgentMode(), "standalone");
    EXPECT_EQ(s->ArchivePaddedMaxByteLimit(), 10340);
  }
  EXPECT_EQ(process.GetMultilineSize(), agent.GetMultilineSize());
  // The workflow generation's own field prints in its place among the shared ones.
  EXPECT_THAT(Sprintf("%+v", process_conf),
              HasSubstr("ArchiveFlushOnMetricFinding:false GranularIncomingMetricsEnabled:false "
                        "ArchiveMaxByteLimit:100 "));
  EXPECT_EQ(process.GetArchivePaddedMaxByteLimit(), agent.GetArchivePaddedMaxByteLimit());
}

TEST(AgentRuntime, ServicesAreTheHoldersOwn) {
  AgentConfig conf;
  conf.Tag = "edge";
  AgentRuntime rt(conf);
  auto bus = std::make_shared<model::NoOpEventMgr>();
  rt.WithEventManager(bus);

  auto graph = rt.GraphServices();
  const auto& run = graph.run;
  EXPECT_EQ(run.logger, rt.Logger());
  EXPECT_EQ(run.event_manager, bus);
  EXPECT_EQ(run.health_manager, rt.GetHealthManager());
  // Compares addresses: the graph's services must refer to the holder's own settings record, not
  // to a copy of it.
  EXPECT_EQ(run.settings.get(), &rt.Settings());
  EXPECT_EQ(run.clock, &SystemClock());
  EXPECT_EQ(graph.item_factory, rt.ItemFactory());
}

TEST(AgentRuntime, ArchiveViewTakesTheRunsLimitsAndSettings) {
  AgentConfig conf;
  conf.Tag = "edge";
  conf.ArchiveMaxByteLimit = 1000;
  conf.ArchiveFlushInterval = std::chrono::minutes(5);
  AgentRuntime rt(conf);
  auto& vars = runtime::env::ProcessVars();
  // The old values are saved first, because these variables belong to the whole process and not to
  // this test.
  const std::string folder = vars.Get("FQ_ARCHIVER_DUMP_FOLDER");
  const std::string reset = vars.Get("FQ_WRITER_BUFFER_RESET_ENABLED");
  vars.Set("FQ_ARCHIVER_DUMP_FOLDER", "/tmp/dump");
  vars.Set("FQ_WRITER_BUFFER_RESET_ENABLED", "1");
  // The environment is read while the view is made, so the call has to stand between setting and
  // restoring the variables. The checks come after the restore and so also show that the view
  // keeps its own values.
  const archive::WriterView view = rt.ArchiveRuntime();
  vars.Set("FQ_ARCHIVER_DUMP_FOLDER", folder);
  vars.Set("FQ_WRITER_BUFFER_RESET_ENABLED", reset);
  EXPECT_EQ(view.logger, rt.Logger());
  EXPECT_EQ(view.event_manager, rt.GetEventManager());
  EXPECT_EQ(view.health_manager, rt.GetHealthManager());
  EXPECT_EQ(view.tag, "edge");
  EXPECT_EQ(view.max_byte_limit, 1000);
  // The view and the holder must pad alike, here 1000 + 10240 = 11240, or the two would disagree
  // on the size limit.
  EXPECT_EQ(view.PaddedMaxByteLimit(), rt.GetArchivePaddedMaxByteLimit());
  EXPECT_EQ(view.flush_interval, std::chrono::minutes(5));
  EXPECT_EQ(view.dump_folder, "/tmp/dump");
  EXPECT_TRUE(view.writer_buffer_reset_enabled);
  EXPECT_FALSE(view.host.empty());
}

// Services() gives a snapshot of the run: a caller that took it during one run keeps that run's
// settings when the next one starts.
TEST(ProcessRuntime, ServicesKeepTheRunTheyWereTakenIn) {
  ProcessRuntime rt;
  // Unlike GetEventManager, which is null at this stage, the snapshot fills in a do-nothing event
  // manager, so its users need no null check.
  auto before = rt.Services();  // before any run: do-nothing services, zero settings
  ASSERT_NE(before.event_manager, nullptr);
  EXPECT_EQ(before.health_manager, model::NoOpHealthManager());
  EXPECT_EQ(before.settings->Tag, "");

  ProcessConfig first;
  first.Tag = "first";
  auto bus = std::make_shared<model::NoOpEventMgr>();
  rt.Initialize({WithEventManager(bus)}, first);
  auto during_first = Object(rt).Services();
  EXPECT_EQ(during_first.event_manager, bus);
  EXPECT_EQ(during_first.logger, rt.Logger());

  ProcessConfig second;
  second.Tag = "second";
  rt.Initialize({}, second);
  EXPECT_EQ(during_first.settings->Tag, "first");  // the record is replaced, never changed
  EXPECT_EQ(rt.Services().settings->Tag, "second");
  EXPECT_EQ(rt.GetTag(), "second");
}

// The counter and gauge builders take the holders themselves as their view.
TEST(Views, HoldersProvideTheGaugeRuntime) {
  AgentConfig conf;
  conf.Tag = "graph-tag";
  AgentRuntime agent(conf);
  ProcessRuntime process;
  ProcessConfig process_conf;
  process_conf.Tag = "workflow-tag";
  process.Initialize({}, process_conf);
  const Object object(process);

  struct Case {
    const metrics::GaugeRuntime* view;
    std::string tag;
  };
  // Both holders convert to the same view type, so one loop covers them. The cases hold plain
  // pointers, so the holders must outlive the loop.
  for (const auto& c : {Case{&agent, "graph-tag"}, Case{&object, "workflow-tag"}}) {
    SCOPED_TRACE(c.tag);
    auto counter = metrics::BuildCounter(*c.view, {"lines"}).Build();
    ASSERT_TRUE(counter) << counter.error().message();
    // The source starts with the holder's tag and a kind: "graph-tag|stat|" for a counter,
    // "graph-tag|systat|" for a gauge. A wrong tag would file the metrics under another agent's
    // source.
    EXPECT_THAT((*counter)->Attr()->Source, ::testing::StartsWith(c.tag + "|stat|"));
    EXPECT_THAT(metrics::BuildGauge(*c.view, {"g"}).attr()->Source,
                ::testing::StartsWith(c.tag + "|systat|"));
  }
}

// The graph holder is the view the histograms and the run's health manager are built on.
TEST(Views, AgentRuntimeServesHistogramsAndTheHealthManager) {
  AgentConfig conf;
  conf.Tag = "graph-tag";
  AgentRuntime agent(conf);
  // Binding to the base reference checks that the holder can be passed where only the histogram
  // view is known, and that the calls through it reach the same services.
  const metrics::histogram::HistogramRuntime& histograms = agent;
  EXPECT_EQ(histograms.GetTag(), "graph-tag");
  EXPECT_EQ(histograms.GetHealthManager(), agent.GetHealthManager());
  auto histogram = metrics::histogram::NewHistogram(
      agent, "svc|errors",
      {{.EnabledStats = {metrics::kCount}},
       {.Resolution = std::chrono::minutes(1), .Retention = std::chrono::minutes(1),
        .EnabledStats = {metrics::kCount}}},
      nullptr);
  ASSERT_TRUE(histogram) << histogram.error().message();

  stats::health::ManagerSettings settings;
  settings.Tag = "graph-tag";
  // The holder serves directly as the manager's runtime, and the manager must also be buildable
  // with null as its second argument.
  auto manager = stats::health::NewManager(agent, nullptr, settings);
  ASSERT_TRUE(manager) << manager.error().message();
}

}  // namespace
}  // namespace fq::holders
