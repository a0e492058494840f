// What a workflow run takes from the backend before it starts: the organisation's data
// preferences with the document's section merged in and "log" removed, and the onboarding
// decision with its source interval and rate limiter; and the backend archive of the
// organisation's logs: when it is made, its errors, its reporter's settings and its flush.
#include <gtest/gtest.h>

#include <mutex>

#include "fq/agent/workflow_run/backend.h"
#include "fq/archive/writer.h"
#include "fq/base/format.h"
#include "fq/model/pusher.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"

namespace fq::agent {
namespace {

using namespace std::chrono_literals;

// Two steps of a run's start are driven against scripted fakes. PrepareWorkflowBackend asks this
// client for preferences and organisation state, while StartWorkflowBackendArchive is reached
// through the ArchiveStart fixture, which supplies a search settings client, a pusher and the
// run's values. That pusher plays both ends of the archive: it names the store at the start and
// collects the batches afterwards. Stopping the fixture's register is what ends the reporter, so a
// test reads the collected archives only after that stop.
class ScriptedBackend final : public test::ForwardingAdminClient {
 public:
  Result<model::DataPreferences> GetDataPreferences(const Context&) override {
    // Counted before the failure check, so a failed call counts as well.
    ++calls;
    if (fail) return Errorf("backend unreachable");
    return prefs;
  }
  Result<std::optional<model::OrgState>> GetOrgState(const Context&) override {
    return state;
  }
  model::DataPreferences prefs;
  std::optional<model::OrgState> state;
  bool fail = false;
  int calls = 0;
};

TEST(WorkflowBackendStart, DataPreferencesFromTheBackendWithTheSectionMergedIn) {
  ScriptedBackend backend;
  // Each entry takes another path through the merge. "metric" has the front end off and the
  // section's Metrics = true turns both switches on; "log" is dropped although both its switches
  // are on. "cluster_pattern" is missing here, and the section's false adds it as {false, false}.
  backend.prefs.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
      {"metric", {.Ingest = true, .FrontEnd = false}}, {"log", {.Ingest = true, .FrontEnd = true}}};
  backend.prefs.ClusterReportFrequency = 5min;
  test::CaptureLogger log;
  config::v2::DataPreferences section;
  section.ClusterPattern = false;
  section.Metrics = true;

  // The request's enabled flag stays at its default, false. The section is then not applied
  // either, and the client is not called, although one is given.
  WorkflowBackendRequest disabled{.admin = &backend, .data_preferences = section};
  auto off = PrepareWorkflowBackend(Background(), log, disabled);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->data_preferences.Toggles) << "no preferences without the backend";
  EXPECT_EQ(backend.calls, 0);

  WorkflowBackendRequest enabled{.enabled = true, .admin = &backend, .data_preferences = section};
  auto on = PrepareWorkflowBackend(Background(), log, enabled);
  ASSERT_TRUE(on) << on.error().message();
  const auto& toggles = *on->data_preferences.Toggles;
  EXPECT_EQ(toggles.at("metric"), (model::DataSetToggles{true, true})) << "both switches set";
  EXPECT_EQ(toggles.at("cluster_pattern"), (model::DataSetToggles{false, false}));
  EXPECT_FALSE(toggles.contains("log")) << "the backend pusher never forwards logs";
  EXPECT_TRUE(log.Has("Found 'log' type in data preferences."));
  EXPECT_EQ(on->data_preferences.ClusterReportFrequency, 5min);
  // The scripted state is empty here, and without a state there is neither onboarding nor a rate
  // limiter.
  EXPECT_FALSE(on->onboarding);
  EXPECT_FALSE(on->rate_limiter);

  // The request is the one that just succeeded, so the error can come only from the client, whose
  // message is kept at the end of the wrapped one.
  backend.fail = true;
  auto failed = PrepareWorkflowBackend(Background(), log, enabled);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to get data preferences of the org, err: backend unreachable");
}

TEST(WorkflowBackendStart, OnboardingDecision) {
  FakeClock clock;
  const std::string just_now = "2024-01-01T00:00:00.000Z";  // the fake clock's start
  struct Case {
    std::string name;
    std::string mode = "standalone";
    bool disable = false;
    std::string wait;
    std::optional<std::string> activated;
    bool onboarding;
    // The interval expected when the wait is absent or can't be used. A bad wait is not an error:
    // the start goes on with these 10 seconds.
    Duration interval = 10s;
  };
  // The two waits at the limit differ by one second. In nanoseconds 9223372036 s is
  // 9223372036000000000, just below the 64-bit maximum of 9223372036854775807, and is kept;
  // 9223372037 s would pass it and falls back to 10 s.
  const Case cases[] = {
      {.name = "activated just now", .activated = just_now, .onboarding = true},
      {.name = "own wait", .wait = "30", .activated = just_now, .onboarding = true,
       .interval = 30s},
      {.name = "wait not a number", .wait = "3x", .activated = just_now, .onboarding = true},
      // Past the about 292 years a duration holds, as a number and past 64 bits.
      {.name = "wait beyond a duration", .wait = "9223372037", .activated = just_now,
       .onboarding = true},
      {.name = "wait beyond 64 bits", .wait = "99999999999999999999", .activated = just_now,
       .onboarding = true},
      {.name = "largest wait", .wait = "9223372036", .activated = just_now, .onboarding = true,
       .interval = 9223372036s},
      {.name = "switched off", .disable = true, .activated = just_now, .onboarding = false},
      {.name = "processor", .mode = "processor", .activated = just_now, .onboarding = false},
      {.name = "long ago", .activated = "2023-01-01T00:00:00.000Z", .onboarding = false},
      {.name = "no state", .onboarding = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend backend;
    // A case without an activation date leaves the state empty, which is how "no state" differs
    // from "long ago".
    if (c.activated) backend.state = model::OrgState{.FirstAgentActivationDate = *c.activated};
    runtime::Vars vars;
    // Set only for a case with a wait, so the other cases run with the variable absent rather than
    // empty.
    if (!c.wait.empty()) vars.Set("FQ_ONBOARDING_SOURCE_WAIT_INTERVAL_SECONDS", c.wait);
    test::CaptureLogger log;
    auto got = PrepareWorkflowBackend(Background(), log,
                                      {.enabled = true, .disable_onboarding = c.disable,
                                       .admin = &backend, .agent_mode = c.mode, .vars = &vars,
                                       .clock = &clock});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->onboarding, c.onboarding);
    EXPECT_EQ(static_cast<bool>(got->rate_limiter), c.onboarding);
    if (c.onboarding) {
      EXPECT_EQ(got->onboarding_source_interval, c.interval);
      EXPECT_TRUE(log.Has("Agent is in onboarding state."));
    }
  }
}

// The backend pusher as the archive sees it: an assigned store (or none), and the batches.
class ArchivingPusher final : public model::InternalPusher {
 public:
  std::optional<model::ArchiveStoreConf> GetArchiveStoreConf() const override { return store; }
  Result<void> BatchPush(const model::Observations& batch) override {
    // Guards the collected archives; a test takes the same mutex before it reads them.
    std::lock_guard lock(mu);
    for (const auto& g : batch.Groups)
      for (const auto& o : g->Observations)
        if (o->IsArchive) archives.push_back(*o);
    return Ok();
  }
  model::Features Features() const override { return {}; }
  Result<void> SaveAlert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    return Ok();
  }
  int64_t TotalBytes() const override { return 0; }
  std::string Name() const override { return "archiving"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }

  // The store a test gets unless it resets or replaces it. That must happen before
  // ArchiveStart::Start, where the store is looked up.
  std::optional<model::ArchiveStoreConf> store = model::ArchiveStoreConf{.Window = "10m",
                                                                         .SizeByte = "16MB"};
  std::mutex mu;
  std::vector<model::Observation> archives;
};

class SearchSettingsBackend final : public test::ForwardingAdminClient {
 public:
  Result<model::LogSearchSetting> GetLogSearchSettings(const Context&) override {
    ++calls;
    if (fail) return Errorf("search settings unreachable");
    model::LogSearchSetting s;
    // An empty schema is passed on as it is, which lets a test cover an organisation that has none
    // set.
    s.ArchivePayloadSchema = schema;
    return s;
  }
  std::string schema;
  bool fail = false;
  int calls = 0;
};

// The front end switch stays on in both variants, so a case with ingest off shows that it does not
// enable the archive by itself.
model::DataPreferences Archiving(bool ingest) {
  model::DataPreferences p;
  p.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
      {"archive", {.Ingest = ingest, .FrontEnd = true}}};
  return p;
}

struct ArchiveStart {
  ArchiveStart() {
    // The pointer shares ownership of nothing: it is built from an empty owner and only points at
    // the log member. An ordinary shared_ptr would try to delete a member of this struct.
    rt.logger = std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), &log);
    rt.clock = &clock;
    rt.flush_interval = 7min;  // the run's values, from the settings or their defaults
    rt.max_byte_limit = 5000;
  }
  Result<WorkflowBackendArchive> Start(WorkflowBackendArchiveRequest req) {
    // Fills in only what the caller left unset, so a test can pass its own client, pusher or
    // settings. The run view is always the fixture's.
    if (!req.admin) req.admin = admin;
    if (!req.pusher) req.pusher = pusher;
    if (!req.settings) req.settings = &settings;
    req.rt = &rt;
    return StartWorkflowBackendArchive(Background(), log, *stoppers, req);
  }
  test::CaptureLogger log;
  FakeClock clock;
  archive::WriterView rt;
  config::v2::FQSetting settings;
  std::shared_ptr<SearchSettingsBackend> admin = std::make_shared<SearchSettingsBackend>();
  std::shared_ptr<ArchivingPusher> pusher = std::make_shared<ArchivingPusher>();
  // Declared last, so it is built after the log it is given and destroyed before the log, the
  // clock and the pusher.
  std::unique_ptr<runtime::StopRegister> stoppers =
      runtime::NewStopRegister("test-stopper", 10s, log);
};

TEST(WorkflowBackendArchive, MadeOnlyForAnArchivingOrganisationsAgentWithAStore) {
  struct Case {
    std::string name;
    bool backend = true;
    bool ingest = true;
    bool store = true;
    std::string mode = "standalone";
    bool enabled;
  };
  // The first row meets every condition, and the disabled rows each break just one of them, so a
  // failure points at the condition that was ignored.
  const Case cases[] = {
      {.name = "all hold", .enabled = true},
      {.name = "processor", .mode = "processor", .enabled = true},
      {.name = "backend disabled", .backend = false, .enabled = false},
      {.name = "archives not ingested", .ingest = false, .enabled = false},
      {.name = "no store assigned", .store = false, .enabled = false},
      {.name = "aggregator", .mode = "aggregator", .enabled = false},
      {.name = "archiver", .mode = "archiver", .enabled = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts the call count at 0 and gives the stop register nothing
    // from the case before.
    ArchiveStart f;
    if (!c.store) f.pusher->store.reset();
    auto got = f.Start({.enabled = c.backend, .agent_mode = c.mode,
                        .data_preferences = Archiving(c.ingest)});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->enabled, c.enabled);
    // The schema name is filled in even when no archive is made, so it can't serve as a sign that
    // one exists; the enabled flag does that.
    EXPECT_EQ(got->schema, "ArchiveLogPayload");
    EXPECT_EQ(static_cast<bool>(got->writer), c.enabled);
    EXPECT_EQ(static_cast<bool>(got->reporter), c.enabled);
    EXPECT_EQ(f.admin->calls, c.enabled ? 1 : 0) << "the search settings are read only for it";
    if (!c.enabled) continue;
    EXPECT_EQ(got->reporter->Name(), "archive-reporter-fq-json-gzip");
    // The result holds the writer through a more general type; its config can be read only from
    // the concrete one.
    auto* writer = dynamic_cast<archive::LogEncodeCompressBinaryWriter*>(got->writer.get());
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->config().Encoding, "json");
    EXPECT_EQ(writer->config().Compression, "gzip");
    EXPECT_FALSE(writer->config().UseNativeCompression);
    EXPECT_TRUE(writer->config().HasMetadata);
    EXPECT_TRUE(writer->config().SkipInMemoryFields);
    // The initial size follows the limit in the run view, set to 5000 by the fixture, and not the
    // store's 16MB.
    EXPECT_EQ(writer->config().InitSize, f.rt.PaddedMaxByteLimit());
    ASSERT_TRUE(f.stoppers->Stop(Background()));
  }
}

TEST(WorkflowBackendArchive, TheSearchSettingsMustReadAndNameTheOneSchema) {
  struct Case {
    std::string schema;
    bool fail;
    std::string error;  // "" when it is made
  };
  // An empty schema is accepted like the supported name, while another name fails the start
  // instead of falling back.
  const Case cases[] = {
      {"", false, ""},
      {"ArchiveLogPayload", false, ""},
      {"ArchiveLogPayloadV2", false,
       "schema for log search settings is not currently supported, supported one is "
       "ArchiveLogPayload, current value is ArchiveLogPayloadV2"},
      {"", true, "failed to get log search settings of the org, err: search settings unreachable"},
  };
  for (const auto& c : cases) {
    // Two rows have an empty schema, so the suffix tells their traces apart.
    SCOPED_TRACE(c.schema + (c.fail ? " (failing)" : ""));
    ArchiveStart f;
    f.admin->schema = c.schema;
    f.admin->fail = c.fail;
    auto got = f.Start({.enabled = true, .data_preferences = Archiving(true)});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->reporter);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Runs for the failing rows too: after a start that returned an error the register must still
    // stop without one.
    ASSERT_TRUE(f.stoppers->Stop(Background()));
  }
}

// The configured interval and limit win; else the store's window and size (decimal units); an
// unreadable one leaves the reporter's default.
TEST(WorkflowBackendArchive, TheReportersIntervalAndLimitFromTheSettingsOrTheStore) {
  struct Case {
    std::string name;
    std::string window, size;
    bool configured;
    Duration interval;
    int64_t limit;
  };
  // Read from the reporter's own options, so the expectations follow if those defaults change.
  const archive::ReporterOptions defaults;
  // In the first row the run view already holds 7 min and 5000, yet the store's 10 min and 16 *
  // 1000 * 1000 = 16000000 are expected. What decides is whether the settings carry a value, not
  // what the run view holds.
  const Case cases[] = {
      {"the store's", "10m", "16MB", false, 10min, 16000000},
      {"configured", "10m", "16MB", true, 7min, 5000},
      {"unreadable store values", "soon", "big", false, defaults.FlushInterval,
       defaults.MaxByteLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveStart f;
    f.pusher->store = model::ArchiveStoreConf{.Window = c.window, .SizeByte = c.size};
    // These are the same values the fixture puts in the run view, as a real run would derive them
    // from the settings; keep the two in step.
    if (c.configured) {
      f.settings.ArchiveFlushInterval = 7min;
      f.settings.ArchiveMaxByteLimit = Size(5000);
    }
    auto got = f.Start({.enabled = true, .data_preferences = Archiving(true)});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->options.FlushInterval, c.interval);
    EXPECT_EQ(got->options.MaxByteLimit, c.limit);
    EXPECT_FALSE(got->options.FlushOnFQAC) << "off unless configured";
    EXPECT_TRUE(got->options.FlushOnMetricFinding) << "on unless configured";
    ASSERT_TRUE(f.stoppers->Stop(Background()));
  }
}

// What the workflows record is pushed to the backend pusher as one archive when the reporter
// stops, before its interval has passed.
TEST(WorkflowBackendArchive, TheReportersStopPushesWhatTheWriterHolds) {
  ArchiveStart f;
  auto got = f.Start({.enabled = true, .data_preferences = Archiving(true)});
  ASSERT_TRUE(got) << got.error().message();
  auto* writer = dynamic_cast<archive::ArchiveWriter*>(got->writer.get());
  ASSERT_NE(writer, nullptr);
  model::ArchiveLogPayload line;
  line.Raw = "archived line";
  line.Source = "/var/log/app.log";
  // 13 is the length of "archived line" in bytes.
  ASSERT_TRUE(writer->WritePayload(line, 13));
  // The fake clock is not moved in this test, so the flush interval can't have passed and the push
  // has to come from the stop.
  ASSERT_TRUE(f.stoppers->Stop(Background()));
  std::lock_guard lock(f.pusher->mu);
  ASSERT_EQ(f.pusher->archives.size(), 1u);
  EXPECT_EQ(f.pusher->archives[0].LineCount, 1);
  EXPECT_FALSE(f.pusher->archives[0].Bytes.empty());
}

}  // namespace
}  // namespace fq::agent
