/*
 * Checks how a configuration is read, fetched, compared and validated. Unmarshal picks the kind of
 * document from its version; a Manager fetches from a local file or a backend client, and
 * ShouldReload holds the result against the configuration last given to SetCurrent. The order is
 * therefore fetch, ask, then set: until SetCurrent is called there is nothing to compare with,
 * which by default means a reload. Other tests validate the bundled examples against the node
 * catalogue, or feed a manager from a scripted client whose answer changes between fetches.
 */
#include "fq/agent/runner/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fq/agent/graph_run/run.h"
#include "fq/base/clock.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/lookup.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;

// The tag has to be the first t1 in the text, since CheckLocalFileReloads turns the first one into
// t2.
constexpr std::string_view kGraph = R"(version: v3
settings:
  tag: t1
nodes:
  - name: in
    type: file_input
    path: /var/log/app/*.log
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: 4555
links:
  - from: in
    to: out
)";

TEST(Unmarshal, DispatchesOnVersion) {
  test::CaptureLogger log;
  struct Case {
    std::string text;
    std::string error;  // empty: a graph configuration
  };
  // Without a version the text is read as a workflow document, which is why nodes is unknown there
  // and agent_settings is not. A bare 3 is no synonym of v3. In the last case typo stands on the
  // fourth line, and the error has to say so.
  const Case cases[] = {
      {std::string(kGraph), ""},
      {"nodes: []\n",
       "failed to unmarshal config content, err: yaml: line 1: field nodes not "
       "found in type Config"},
      {"version: v2\n", ""},
      {"agent_settings:\n  tag: t\n", ""},
      {"version: 3\n", "failed to unmarshal config, given version 3 is not supported"},
      {"version: v4\n", "failed to unmarshal config, given version v4 is not supported"},
      {"version: v3\nnodes:\n  - name: a\n    typo: x\n", "line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Unmarshal(c.text, log);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->GetVersion(), c.text.starts_with("version: v3") ? "v3" : "v2");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(Manager, NeedsASource) {
  auto m = NewManager({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "either WithAdminClient or WithLocalPath option must be provided");
}

// A workflow document; its tag is "t1" as the graph's is.
constexpr std::string_view kWorkflow = "agent_settings:\n  tag: t1\n";

// A local file is fetched anew and reloads when its content or its modification time changes.
void CheckLocalFileReloads(std::string_view doc) {
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  std::string path = dir.Path("config.yml");
  test::WriteFile(path, doc);
  auto m = NewManager({WithLogger(log), WithLocalPath(path)});
  ASSERT_TRUE(m);
  Manager& manager = **m;

  auto first = manager.FetchLatest(Context());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(manager.ShouldReload(**first)) << "no current configuration yet";
  // A local file's update time is its modification time, converted from the file clock to the
  // system clock.
  EXPECT_EQ((*first)->GetLastUpdated(),
            std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path)));
  manager.SetCurrent(*first);

  auto same = manager.FetchLatest(Context());
  ASSERT_TRUE(same);
  EXPECT_FALSE(manager.ShouldReload(**same));

  // Only touched: the modification time is part of the configuration.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  auto touched = manager.FetchLatest(Context());
  ASSERT_TRUE(touched);
  EXPECT_TRUE(manager.ShouldReload(**touched));

  // Same time, another tag.
  auto mtime = std::filesystem::last_write_time(path);
  // Asking did not change the current configuration, so the touched one is set here; from now on
  // only the tag can differ.
  manager.SetCurrent(*touched);
  std::string changed(doc);
  changed.replace(changed.find("t1"), 2, "t2");
  test::WriteFile(path, changed);
  // Writing moved the modification time; putting it back leaves the content as the only
  // difference.
  std::filesystem::last_write_time(path, mtime);
  auto edited = manager.FetchLatest(Context());
  ASSERT_TRUE(edited);
  EXPECT_TRUE(manager.ShouldReload(**edited));

  EXPECT_TRUE(log.Has("Loading configuration file " + path));
}

TEST(Manager, LocalFileReloadsWhenTouchedOrChanged) { CheckLocalFileReloads(kGraph); }

TEST(Manager, LocalWorkflowFileReloadsWhenTouchedOrChanged) { CheckLocalFileReloads(kWorkflow); }

TEST(Manager, ReloadCanBeTurnedOff) {
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  std::string path = dir.Path("config.yml");
  test::WriteFile(path, kGraph);
  // The function's answer replaces the comparison: there is no current configuration, which would
  // otherwise mean a reload, and the answer is still no.
  auto m = NewManager({WithLogger(log), WithLocalPath(path),
                       WithShouldReloadFn([](const model::IConfig&) { return false; })});
  ASSERT_TRUE(m);
  auto cfg = (*m)->FetchLatest(Context());
  ASSERT_TRUE(cfg);
  EXPECT_FALSE((*m)->ShouldReload(**cfg));
}

// Workflows with an `expires_in`: an unchanged workflow document reloads when one comes into
// force or expires, also with reloads turned off; a changed document rebuilds the set of those in
// force, which are then no news.
TEST(Manager, ExpirableWorkflowsReloadAnUnchangedDocumentAsTheyComeAndGo) {
  FakeClock clock;  // 2024-01-01T00:00:00Z
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  const std::string path = dir.Path("config.yml");
  // Against the clock's start, soon has two minutes left and later five; always has no expiry. The
  // date of unread lies far ahead, but it lacks the milliseconds that the other two have, and so
  // it does not count as in force.
  test::WriteFile(path,
                  "version: v2\nworkflows:\n"
                  "  soon:\n    expires_in: \"2024-01-01T00:02:00.000Z\"\n"
                  "  later:\n    expires_in: \"2024-01-01T00:05:00.000Z\"\n"
                  "  unread:\n    expires_in: \"2030-01-01T00:00:00Z\"\n"
                  "  always: {}\n");
  auto off = [](const model::IConfig&) { return false; };
  auto m = NewManager({WithLogger(log), WithLocalPath(path), WithClock(clock)});
  // Both managers write to the same log, so each message is expected twice, once for each of them.
  auto frozen =
      NewManager({WithLogger(log), WithLocalPath(path), WithClock(clock), WithShouldReloadFn(off)});
  ASSERT_TRUE(m && frozen);
  // One configuration becomes current in both managers and is passed to the checks in the loops
  // below, so the document does not differ there and a true answer comes from the workflows alone.
  auto cfg = (*m)->FetchLatest(Context());
  ASSERT_TRUE(cfg) << cfg.error().message();
  (*m)->SetCurrent(*cfg);
  (*frozen)->SetCurrent(*cfg);

  for (auto* manager : {m->get(), frozen->get()}) {
    SCOPED_TRACE(manager == m->get() ? "reload on" : "reload off");
    // The set starts empty: the first check finds the two in force.
    EXPECT_TRUE(manager->ShouldReload(**cfg));
    // The check before stored the set it found, so the same moment gives no second reload.
    EXPECT_FALSE(manager->ShouldReload(**cfg));
  }
  EXPECT_EQ(log.Count("Workflow \"soon\" has been added to config. It is an expirable wf and will "
                      "expire in 2024-01-01T00:02:00.000Z."),
            2u);
  EXPECT_EQ(log.Count("Workflow \"later\" has been added to config"), 2u);
  EXPECT_FALSE(log.Has("Workflow \"unread\"")) << "an unreadable expiry is never in force";

  // The clock now reads 00:02:00, the very instant soon expires: that instant already counts as
  // expired. later has three minutes left.
  clock.Advance(std::chrono::minutes(2));
  for (auto* manager : {m->get(), frozen->get()}) {
    EXPECT_TRUE(manager->ShouldReload(**cfg));
    EXPECT_FALSE(manager->ShouldReload(**cfg));
  }
  EXPECT_EQ(log.Count("Workflow \"soon\" has expired in 2024-01-01T00:02:00.000Z and will be "
                      "removed."),
            2u);

  // A changed document: those in force when it is taken are known from then on.
  auto fresh = NewManager({WithLogger(log), WithLocalPath(path), WithClock(clock)});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->ShouldReload(**cfg)) << "no current configuration";
  (*fresh)->SetCurrent(*cfg);
  // Only later is still in force at 00:02:00, and it was taken in with the document, so it is no
  // reason to reload.
  EXPECT_FALSE((*fresh)->ShouldReload(**cfg));
  // 2 + 3 minutes make 00:05:00, the expiry of later.
  clock.Advance(std::chrono::minutes(3));
  EXPECT_TRUE((*fresh)->ShouldReload(**cfg)) << "later expired";
}

TEST(LoadConfig, NamesTheFileAndTheProblem) {
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  auto missing = LoadConfig(log, dir.Path("missing.yml"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("failed to open config file " + dir.Path("missing.yml") + ", err: "));

  test::WriteFile(dir.Path("bad.yml"), "version: v3\nnodes:\n  - name: a\n    bogus: 1\n");
  auto bad = LoadConfig(log, dir.Path("bad.yml"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(dir.Path("bad.yml")));
  EXPECT_THAT(bad.error().message(), HasSubstr("bogus"));
  EXPECT_THAT(bad.error().message(), HasSubstr("line 4"));
}

// A loaded document validated as the runner validates it: a graph against the built-in node
// catalogue.
Result<void> ValidateLoaded(const ConfigPtr& cfg) {
  // A workflow document checks itself, while a graph is checked from outside with the node lookup.
  // Only the returned error is used; the report is dropped.
  if (cfg->GetVersion() != "v3") return cfg->Validate();
  auto v3 = config::v3::CastConfigToV3(*cfg);
  if (!v3) return std::unexpected(v3.error());
  config::v3::ValidationError report;
  return config::v3::ValidateConfigV3(
      **v3, report, {.catalogue = graph::NodeSpecLookupOf(), .runs_node_type = {}});
}

// Every bundled configuration decodes and validates: an unknown node type fails here, not at a
// user's first start.
TEST(Examples, EveryBundledConfigurationLoadsAndValidates) {
  test::CaptureLogger log;
  // The quick start's workflow document takes its receiver's port from the script.
  ::setenv("FQ_QUICKSTART_PORT", "4555", 1);
  int seen = 0;
  // FQ_SOURCE_DIR has to be a string literal, as it is joined to the path by concatenation at
  // compile time. Subdirectories are not entered.
  for (const auto& entry : std::filesystem::directory_iterator(FQ_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".yml" && entry.path().extension() != ".yaml") continue;
    SCOPED_TRACE(entry.path().string());
    ++seen;
    auto cfg = LoadConfig(log, entry.path().string());
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto valid = ValidateLoaded(*cfg);
    EXPECT_TRUE(valid) << valid.error().message();
  }
  ::unsetenv("FQ_QUICKSTART_PORT");
  // An empty directory would pass the loop without a single check.
  EXPECT_GE(seen, 1);
}

TEST(Examples, AnUnknownNodeTypeFailsValidation) {
  test::CaptureLogger log;
  // Decoding accepts the unknown type; only the check against the catalogue refuses it.
  auto cfg = Unmarshal("version: v3\nnodes:\n  - name: c\n    type: console_output\n", log);
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto valid = ValidateLoaded(*cfg);
  ASSERT_FALSE(valid);
  EXPECT_THAT(valid.error().message(), HasSubstr("console_output"));
}

}  // namespace
}  // namespace fq::agent

namespace fq::agent {
namespace {

// Answers from fields the test changes between two fetches: the error when it is not empty, else
// conf. Failed fetches are counted too, so a count of 0 shows that the client was not asked.
class FakeConfigClient final : public ConfigClient {
 public:
  Result<model::Conf> FetchConfig(const Context&) override {
    fetches++;
    if (!error.empty()) return Errorf("%s", error);
    return conf;
  }
  model::Conf conf;
  std::string error;
  int fetches = 0;
};

constexpr std::string_view kSecretGraph = R"(version: v3
nodes:
  - name: hook
    type: http_output
    endpoint: https://example.invalid/ingest
    token: s3cr3t-token-value
)";

TEST(BackendManager, TakesOrganisationAndUpdateTimeAndReloadsWhenEitherChanges) {
  test::CaptureLogger log({.trace = true});
  auto client = std::make_shared<FakeConfigClient>();
  client->conf.Content = std::string(kGraph);
  client->conf.OrgID = "org-1";
  client->conf.Updated = "2023-08-04 19:48:51.5 +0000 UTC";
  auto m = NewManager({WithLogger(log), WithAdminClient(client)});
  ASSERT_TRUE(m) << m.error().message();
  auto first = (*m)->FetchLatest(Background());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->GetOrgID(), "org-1");
  EXPECT_EQ(FormatConfigTime((*first)->GetLastUpdated()), "2023-08-04 19:48:51.5 +0000 UTC");
  (*m)->SetCurrent(*first);

  auto same = (*m)->FetchLatest(Background());
  ASSERT_TRUE(same);
  EXPECT_FALSE((*m)->ShouldReload(**same));

  // Two hours off 21:48:51.5 give 19:48:51.5 UTC, so the text differs and the time does not.
  client->conf.Updated = "2023-08-04 21:48:51.5 +0200 CEST";  // the same instant
  auto same_instant = (*m)->FetchLatest(Background());
  ASSERT_TRUE(same_instant);
  EXPECT_FALSE((*m)->ShouldReload(**same_instant));

  // first stays the current configuration to the end of the test, so each later answer is measured
  // against it alone.
  client->conf.Updated = "2023-08-05 08:00:00 +0000 UTC";
  auto touched = (*m)->FetchLatest(Background());
  ASSERT_TRUE(touched);
  EXPECT_TRUE((*m)->ShouldReload(**touched));

  // The time goes back to its first value, which leaves the organisation as the only difference.
  client->conf.Updated = "2023-08-04 19:48:51.5 +0000 UTC";
  client->conf.OrgID = "org-2";
  auto moved = (*m)->FetchLatest(Background());
  ASSERT_TRUE(moved);
  EXPECT_TRUE((*m)->ShouldReload(**moved));
}

TEST(BackendManager, BadAnswersAreFailedFetches) {
  test::CaptureLogger log;
  // The first three rows have a good graph and a time in the wrong form: with T and Z, without a
  // zone name, and empty. The next two have a good time and a document that does not decode, and
  // in the last the client itself fails.
  struct Case {
    std::string content;
    std::string updated;
    std::string error;  // of the client
    std::string want;
  } cases[] = {
      {std::string(kGraph), "2023-08-04T19:48:51Z", "", "failed to parse updated time"},
      {std::string(kGraph), "2023-08-04 19:48:51 +0000", "", "failed to parse updated time"},
      {std::string(kGraph), "", "", "failed to parse updated time"},
      {"version: 3\nnodes: []\n", "2023-08-04 19:48:51 +0000 UTC", "",
       "failed to unmarshal config, given version 3 is not supported"},
      {"nodes: []\n", "2023-08-04 19:48:51 +0000 UTC", "", "field nodes not found in type Config"},
      {"", "", "503 from the backend", "503 from the backend"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeConfigClient>();
    client->conf.Content = c.content;
    client->conf.Updated = c.updated;
    client->error = c.error;
    auto m = NewManager({WithLogger(log), WithAdminClient(client)});
    ASSERT_TRUE(m);
    auto got = (*m)->FetchLatest(Background());
    ASSERT_FALSE(got) << c.updated;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  }
}

TEST(BackendManager, TheLocalPathWinsAndTheTraceLineMasksSecrets) {
  test::TempDir dir("backendcfg");
  test::WriteFile(dir.Path("config.yml"), kGraph);
  test::CaptureLogger log({.trace = true});
  auto client = std::make_shared<FakeConfigClient>();
  auto local =
      NewManager({WithLogger(log), WithAdminClient(client), WithLocalPath(dir.Path("config.yml"))});
  ASSERT_TRUE(local);
  ASSERT_TRUE((*local)->FetchLatest(Background()));
  EXPECT_EQ(client->fetches, 0);

  client->conf.Content = std::string(kSecretGraph);
  client->conf.Updated = "2023-08-04 19:48:51 +0000 UTC";
  auto remote = NewManager({WithLogger(log), WithAdminClient(client)});
  ASSERT_TRUE(remote);
  auto got = (*remote)->FetchLatest(Background());
  ASSERT_TRUE(got) << got.error().message();
  // The line has to be there first: without it, the missing token would prove nothing about the
  // masking.
  EXPECT_TRUE(log.Has("Fetched config: ")) << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Has("********"));
  EXPECT_FALSE(log.Has("s3cr3t-token-value"));
}

TEST(ParseConfigTime, ReadsTheBackendForm) {
  // 19:48:51 at 1 h 30 min behind UTC is 21:18:51 UTC. The offset alone sets the time; the zone
  // name only has to be present, so XYZ will do.
  auto t = ParseConfigTime("2023-08-04 19:48:51.123456789 -0130 XYZ");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(FormatConfigTime(*t), "2023-08-04 21:18:51.123456789 +0000 UTC");
  // In turn: ten digits of fraction where nine are the most, a month 13, a point without digits,
  // an offset without its sign, and no zone name after the offset.
  for (std::string_view bad : {"2023-08-04 19:48:51.1234567891 +0000 UTC",
                               "2023-13-04 19:48:51 +0000 UTC", "2023-08-04 19:48:51. +0000 UTC",
                               "2023-08-04 19:48:51 0000 UTC", "2023-08-04 19:48:51 +0000 "}) {
    EXPECT_FALSE(ParseConfigTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace fq::agent
